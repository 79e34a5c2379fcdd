// The search field's timing and the marks of a content search, against fake timers and a fake
// document that refuses markup.
import assert from "node:assert/strict";
import fs from "node:fs";
import {describe, it} from "node:test";

// Modules with no imports, loaded from their text (node would read the page's .js as CommonJS).
async function load(name) {
  const source = fs.readFileSync(new URL(`../../www/js/${name}`, import.meta.url));
  return import(`data:text/javascript;base64,${source.toString("base64")}`);
}
const {appendMarked, findTerms, leadIn, markedParts, queryTerms} = await load("marks.js");
const {TypeAhead, contentQuery} = await load("search.js");

// Just enough of a document to build marks: text goes in only as text; markup never parses.
class FakeNode {
  constructor(tag, text = "") {
    this.tag = tag;
    this.children = [];
    this.text = text;
  }

  set textContent(value) {
    this.text = String(value);
  }

  set innerHTML(value) {
    throw new Error(`markup given: ${value}`);
  }

  append(...nodes) {
    this.children.push(...nodes);
  }

  // [tag, text] per child: "#text" for text nodes.
  shape() {
    return this.children.map((c) => [c.tag, c.text]);
  }
}
const fakeDocument = {
  createElement: (tag) => new FakeNode(tag),
  createTextNode: (text) => new FakeNode("#text", text),
};

// Ranges of the words in text, found as JavaScript finds them (UTF-16 indices).
const at = (text, ...words) => words.map((w) => [text.indexOf(w), w.length]);

describe("snippet marks", () => {
  it("marks the words at their UTF-16 positions after emoji and keeps markup as text", () => {
    const text = "👩‍👩‍👧 <b>Roof</b> & <script>alert(1)</script> 😀 invoice 4711 😀";
    const node = appendMarked(fakeDocument, new FakeNode("span"), text, at(text, "Roof", "<script>", "4711"));
    assert.deepEqual(node.shape(), [
      ["#text", "👩‍👩‍👧 <b>"], ["mark", "Roof"], ["#text", "</b> & "], ["mark", "<script>"],
      ["#text", "alert(1)</script> 😀 invoice "], ["mark", "4711"], ["#text", " 😀"]]);
  });

  it("survives ranges out of order, overlapping, past the end or malformed", () => {
    const text = "a roof over a house";
    const cases = [
      [[[14, 5], [2, 4]], [["a ", false], ["roof", true], [" over a ", false], ["house", true]]],
      [[[2, 4], [3, 6]], [["a ", false], ["roof", true], [" over a house", false]]],
      [[[14, 100], [-5, 6]], [["a", true], [" roof over a ", false], ["house", true]]],
      [[[2, 0], ["2", 4], [2], null, [NaN, 1]], [[text, false]]],
      [null, [[text, false]]],
      [[[0, text.length]], [[text, true]]],
    ];
    for (const [ranges, parts] of cases) assert.deepEqual(markedParts(text, ranges), parts, JSON.stringify(ranges));
  });
});

describe("a snippet's lead-in", () => {
  // The marked words as the cut text has them, so that a range moved wrongly shows.
  const cut = (text, ranges, options) => {
    const out = leadIn(text, ranges, options);
    return [out.text, markedParts(out.text, out.ranges).filter(([, marked]) => marked).map(([piece]) => piece)];
  };

  it("keeps a few words before the first match and moves every range with the text", () => {
    const long = "…line 299 of the letter, about nothing much. The insurance pays for the roof damage, see";
    const cases = [
      ["far in", long, at(long, "insurance", "roof"), ["…nothing much. The insurance pays for the roof damage, see", ["insurance", "roof"]]],
      ["near the start: as it was", "…the roof damage", at("…the roof damage", "roof"), ["…the roof damage", ["roof"]]],
      ["only the server's ellipsis before: as it was", "…roof", [[1, 4]], ["…roof", ["roof"]]],
      ["no match: as it was", "plain words here and there", [], ["plain words here and there", []]],
      ["no spaces: cut by length", `${"長".repeat(60)}保険`, [[60, 2]], [`…${"長".repeat(30)}保険`, ["保険"]]],
      ["never half an emoji", `${"😀".repeat(20)}-x`, [[41, 1]], [`…${"😀".repeat(14)}-x`, ["x"]]],
      ["malformed ranges dropped", long, [null, [NaN, 2], ...at(long, "roof")], ["…pays for the roof damage, see", ["roof"]]],
    ];
    for (const [name, text, ranges, expected] of cases) assert.deepEqual(cut(text, ranges), expected, name);
  });
});

describe("words of a query in a text", () => {
  it("reads words, phrases, prefixes and exclusions as the index does", () => {
    assert.deepEqual(queryTerms('Roof "Water damage" insur* -tax IMG_0001 "open'), [
      {word: "roof", prefix: false}, {word: "water", prefix: false}, {word: "damage", prefix: false},
      {word: "insur", prefix: true}, {word: "img", prefix: false}, {word: "0001", prefix: false},
      {word: "open", prefix: false}]);
    for (const odd of ["", "*", "-", '"', "()", "NEAR(a b)", "- * \" -"]) {
      assert.ok(queryTerms(odd).every((term) => /^[\p{L}\p{N}]+$/u.test(term.word)), odd);
    }
  });

  it("finds whole words and words that begin with a prefix, without case or diacritics", () => {
    const text = "😀 Café CAFE cafeteria; Müller's ROOF-roofing — 4711 47110";
    const cases = [
      ["cafe", ["Café", "CAFE"]],
      ["CAFÉ*", ["Café", "CAFE", "cafeteria"]],
      ["muller", ["Müller"]],
      ["roof", ["ROOF"]],
      ["roof*", ["ROOF", "roofing"]],
      ['"4711" s', ["s", "4711"]],
      ["-cafe zebra", []],
    ];
    for (const [query, words] of cases) {
      const found = findTerms(text, queryTerms(query)).map(([start, length]) => text.substr(start, length));
      assert.deepEqual(found, words, query);
    }
  });
});

// Timers the test moves forward itself.
function clock() {
  let now = 0, next = 1;
  const timers = new Map();
  return {
    setTimeout: (f, ms) => {
      timers.set(next, {f, due: now + ms});
      return next++;
    },
    clearTimeout: (id) => timers.delete(id),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const [id, timer] = [...timers].filter(([, t]) => t.due <= end).sort((a, b) => a[1].due - b[1].due)[0] ?? [];
        if (!timer) break;
        timers.delete(id);
        now = timer.due;
        timer.f();
      }
      now = end;
    },
  };
}

describe("type-ahead", () => {
  // A field typed into on a fake clock; `asked` holds every query the page would load.
  function field() {
    const time = clock();
    const asked = [];
    const search = new TypeAhead(() => asked.push(search.query()), time);
    const type = (text, ms) => {
      search.input(text);
      time.advance(ms);
    };
    return {search, asked, type, time};
  }

  it("asks for names while typing and for contents only once the typing pauses", () => {
    const {asked, type} = field();
    type("r", 100);
    type("ro", 300);     // the name goes out
    type("roo", 600);    // the name again; no pause long enough for the contents
    type("roof", 1000);  // paused
    assert.deepEqual(asked, [{filename: "ro", content: "", alsoFilename: ""}, {filename: "roo", content: "", alsoFilename: ""},
                             {filename: "roof", content: "", alsoFilename: ""},
                             {filename: "", content: "roof*", alsoFilename: "roof"}]);
  });

  it("asks nothing again for text typed and taken back, and at once for Enter", () => {
    const {search, asked, type} = field();
    type("roof ", 1000);
    type("roof x", 100);
    type("roof ", 1000);
    assert.deepEqual(asked, [{filename: "roof ", content: "", alsoFilename: ""},
                             {filename: "", content: "roof", alsoFilename: "roof "}]);
    search.submit("invoice");
    assert.deepEqual(asked.at(-1), {filename: "", content: "invoice*", alsoFilename: "invoice"});
    type("", 0);  // cleared: every object at once, no content search
    assert.deepEqual(asked.at(-1), {filename: "", content: "", alsoFilename: ""});
    assert.equal(asked.length, 4);
  });

  it("says whether the contents are still to be searched after the names", () => {
    const {search, type, time} = field();
    const cases = [
      [() => type("roof", 300), true],   // the names went out, the contents wait for the pause
      [() => time.advance(400), false],  // the contents went out
      [() => type("roofs", 0), true],
      [() => type("r", 300), false],     // one letter: names only
      [() => type("roof", 0), true],
      [() => search.submit("roof"), false],
      [() => type("roof x", 0), true],
      [() => type("", 0), false],
    ];
    for (const [i, [act, awaits]] of cases.entries()) {
      act();
      assert.equal(search.awaitsContent(), awaits, `step ${i}`);
    }
  });

  it("gives way to the name once when the contents found nothing", () => {
    const {search, asked, type} = field();
    type("IMG_00", 1000);
    assert.deepEqual(asked.at(-1), {filename: "", content: "IMG_00*", alsoFilename: "IMG_00"});
    assert.equal(search.fallBack(), true);
    assert.deepEqual(search.query(), {filename: "IMG_00", content: "", alsoFilename: ""});
    assert.equal(search.fallBack(), false);
    type("x", 1000);  // one letter: names only
    assert.deepEqual(asked.at(-1), {filename: "x", content: "", alsoFilename: ""});
  });

  it("turns typed text into a content query", () => {
    const cases = [
      ["roof", "roof*"], ["roof ", "roof"], ["  water damage", "water damage*"], ['"water damage"', '"water damage"'],
      ['"water dam', '"water dam'], ["roof -tax", "roof -tax"], ["insur*", "insur*"], ["roof a", "roof a"],
      ["4711", "4711*"], ["roof (", "roof ("], ["café", "café*"],
    ];
    for (const [typed, query] of cases) assert.equal(contentQuery(typed), query, typed);
  });
});
