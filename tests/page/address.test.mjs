// The address's fragment: what the page shows, written and read back; what a hand-made or old
// address holds wrongly falls back to the page's own start.
import assert from "node:assert/strict";
import fs from "node:fs";
import {describe, it} from "node:test";

const source = fs.readFileSync(new URL("../../www/js/address.js", import.meta.url));
const {decodeAddress, encodeAddress} = await import(`data:text/javascript;base64,${source.toString("base64")}`);

const START = decodeAddress("");

describe("address", () => {
  it("keeps every field of a state, and writes nothing for the page as it opens", () => {
    const state = {
      view: "trash", search: "große Sammlung & \"ein Satz\"#x", content: true,
      tagIdsAnd: [3, 12], tagIdsOr: [], tagIdsNot: [7], extension: "pdf",
      dates: {changeFrom: "2024-01-31", changeTo: "", creationFrom: "", creationTo: "2025-12-01"},
      untagged: true, orderBy: "filename", orderDir: "asc", contentOrder: "size",
    };
    assert.deepEqual(decodeAddress(encodeAddress(state)), state);
    assert.equal(encodeAddress(START), "");
  });

  it("falls back field by field where an address is malformed", () => {
    const cases = [
      ["#view=secret", {}],
      ["#and=1,x,-2,0,99999999999999999999,4", {tagIdsAnd: [1, 4]}],
      ["#changeFrom=yesterday&creationTo=2024-02-03", {dates: {...START.dates, creationTo: "2024-02-03"}}],
      ["#order=name;DROP&dir=up&rank=", {}],
      ["#in=1", {}],  // contents of no search
      ["#q=x&in=1&untagged=yes", {search: "x", content: true}],
    ];
    for (const [hash, changed] of cases) assert.deepEqual(decodeAddress(hash), {...START, ...changed}, hash);
  });
});
