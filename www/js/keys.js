// Keyboard shortcuts of the result list and the page.
import {$} from "./util.js";

export const SHORTCUTS = [
  ["← → ↑ ↓", "keyMove"],
  ["Shift + ← → ↑ ↓", "keyExtend"],
  ["Space, Enter", "keyFullView"],
  ["← →", "keyViewMove"],
  ["+ − 0", "keyZoom"],
  ["n, Shift + n", "keyMatch"],
  ["t", "keyViewText"],
  ["Ctrl + Space", "keyToggle"],
  ["Ctrl + Enter", "keyOpen"],
  ["Ctrl + A", "keySelectAll"],
  ["Delete", "keyTrash"],
  ["/", "keySearch"],
  ["t", "keyTag"],
  ["p", "keyPin"],
  ["v", "keyView"],
  ["Escape", "keyEscape"],
  ["?", "keyHelp"],
];

export function bindKeys(app) {
  document.addEventListener("keydown", (e) => {
    if (app.viewer.isOpen) {
      // A player keeps its own keys; the arrows seek there.
      const player = e.target.closest("video, audio") && e.key !== "Escape";
      if (!player && !e.ctrlKey && !e.metaKey && !e.altKey && app.viewer.key(e)) e.preventDefault();
      return;
    }
    const typing = e.target.closest("input, select, textarea, dialog");
    if (typing) {
      if (e.key === "Escape" && e.target.matches("input")) e.target.blur();
      return;
    }
    const results = app.results;
    const move = {ArrowRight: 1, ArrowLeft: -1, ArrowDown: results.columns(), ArrowUp: -results.columns()}[e.key];
    if (move !== undefined) {
      e.preventDefault();
      const from = app.focusIndex < 0 ? 0 : app.focusIndex;
      const to = Math.max(0, Math.min(results.total - 1, app.focusIndex < 0 ? 0 : from + move));
      results.scrollToIndex(to);
      app.select(to, {range: e.shiftKey});
      $("#results").focus();
      return;
    }
    switch (e.key) {
      case " ":
      case "Enter":
        if (e.target.closest("button, a")) break;  // a focused button acts itself
        e.preventDefault();
        if (e.ctrlKey || e.metaKey) {
          if (e.key === "Enter") app.open(app.selectedObjects());
          else if (app.focusIndex >= 0) app.select(app.focusIndex, {toggle: true});
        } else if (app.focusIndex >= 0) {
          app.viewer.open(app.focusIndex);
        }
        break;
      case "Delete":
        if (app.selection.size) app.view === "trash" ? app.deleteSelection() : app.trashSelection(true);
        break;
      case "a":
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          app.selectAll();
        }
        break;
      case "/":
        e.preventDefault();
        $("#filename").focus();
        break;
      case "t":
        if (app.selection.size) {
          e.preventDefault();
          app.focusTagField();
        }
        break;
      case "p":
        if (app.selection.size) app.togglePin();
        break;
      case "v":
        app.toggleMode();
        break;
      case "Escape":
        app.clearSelection();
        break;
      case "?":
        app.dialogs.help();
        break;
    }
  });
}
