// What the page shows, kept in the address's fragment so that a reload or a bookmark shows it
// again. No imports: the page's tests load it alone.

const VIEWS = ["all", "created", "opened", "trash", "twice", "failed"];
const ORDERS = ["relevance", "", "creationDate", "changeDate", "filename", "type", "size", "tagCount"];
const DATE = /^\d{4}-\d{2}-\d{2}$/;

function ids(text) {
  return (text || "").split(",").filter((s) => /^[1-9]\d{0,15}$/.test(s)).map(Number);
}

// The fragment for a state; "" for the page as it opens.
export function encodeAddress(s) {
  const p = new URLSearchParams();
  const put = (key, value, unless = "") => {
    if (value !== unless && value !== undefined && value !== null) p.set(key, String(value));
  };
  put("view", s.view, "all");
  put("q", s.search);
  if (s.search && s.content) p.set("in", "1");
  put("and", s.tagIdsAnd.join(","));
  put("or", s.tagIdsOr.join(","));
  put("not", s.tagIdsNot.join(","));
  put("ext", s.extension);
  for (const key of ["changeFrom", "changeTo", "creationFrom", "creationTo"]) put(key, s.dates[key]);
  if (s.untagged) p.set("untagged", "1");
  put("order", s.orderBy, "creationDate");
  put("dir", s.orderDir, "desc");
  put("rank", s.contentOrder, "relevance");
  const text = p.toString();
  return text ? `#${text}` : "";
}

// The state a fragment asks for, every field checked; what is missing or malformed is left at
// the page's own start.
export function decodeAddress(hash) {
  const p = new URLSearchParams(hash.replace(/^#/, ""));
  const pick = (key, allowed, otherwise) => (allowed.includes(p.get(key)) ? p.get(key) : otherwise);
  const dates = {};
  for (const key of ["changeFrom", "changeTo", "creationFrom", "creationTo"]) {
    const value = p.get(key) || "";
    dates[key] = DATE.test(value) ? value : "";
  }
  const search = p.get("q") || "";
  return {
    view: pick("view", VIEWS, "all"),
    search,
    content: search !== "" && p.get("in") === "1",
    tagIdsAnd: ids(p.get("and")),
    tagIdsOr: ids(p.get("or")),
    tagIdsNot: ids(p.get("not")),
    extension: p.get("ext") || "",
    dates,
    untagged: p.get("untagged") === "1",
    orderBy: pick("order", ORDERS, "creationDate"),
    orderDir: pick("dir", ["asc", "desc"], "desc"),
    contentOrder: pick("rank", ORDERS.filter(Boolean), "relevance"),
  };
}
