// Every text on the page comes from the caption file of the store's language ("Web" member).

let texts = {};

export function setCaptions(captions) {
  texts = (captions && captions.Web) || {};
  document.documentElement.lang = texts.languageCode || "en";
  translate(document);
}

// The text for key with {name} placeholders filled; the key itself when it is missing.
export function t(key, vars = {}) {
  let text = texts[key] ?? key;
  for (const [name, value] of Object.entries(vars)) text = text.replaceAll(`{${name}}`, String(value));
  return text;
}

// Fills every data-t* attribute below root.
export function translate(root) {
  for (const node of root.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
  for (const [attr, data] of [["placeholder", "tPlaceholder"], ["title", "tTitle"],
                              ["aria-label", "tAriaLabel"]]) {
    for (const node of root.querySelectorAll(`[data-${attr === "aria-label" ? "t-aria-label" : "t-" + attr}]`)) {
      node.setAttribute(attr, t(node.dataset[data]));
    }
  }
}
