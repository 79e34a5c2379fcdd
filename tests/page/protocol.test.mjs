// The page's protocol module against a fake WebSocket and timers the test fires itself.
import assert from "node:assert/strict";
import fs from "node:fs";
import {describe, it} from "node:test";

// The page's modules are plain .js files outside any package, which node would read as CommonJS;
// this one imports nothing, so it is loaded from its text.
const source = fs.readFileSync(new URL("../../www/js/protocol.js", import.meta.url));
const {Connection, ConnectionError, RequestError} =
  await import(`data:text/javascript;base64,${source.toString("base64")}`);

const [CONNECTING, OPEN, CLOSING, CLOSED] = [0, 1, 2, 3];

// Behaves as a browser's WebSocket does towards its page; the test plays the server.
class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = CONNECTING;
    this.sent = [];     // what reached the server
    this.dropped = [];  // what a closing socket was given
  }

  send(text) {
    if (this.readyState === CONNECTING) throw new Error("InvalidStateError: still connecting");
    (this.readyState === OPEN ? this.sent : this.dropped).push(JSON.parse(text));
  }

  open() {
    this.readyState = OPEN;
    this.onopen({});
  }

  closing() {
    this.readyState = CLOSING;
  }

  close() {
    this.readyState = CLOSED;
    this.onclose({});
  }

  deliver(object) {
    this.onmessage({data: typeof object === "string" ? object : JSON.stringify(object)});
  }

  answer(transactionNr, payload, result = "OBJECT_RETRIEVE_OK") {
    this.deliver({transactionNr, responses: [{result, payload}]});
  }

  // The transaction numbers of what reached the server.
  numbers() {
    return this.sent.map((m) => m.transactionNr);
  }
}

// A connection on fake sockets; `sockets` holds every socket it made, `events` every event it
// dispatched, `timers` the delays it asked for. `reconnect()` fires the one timer it waits on.
function fixture() {
  const sockets = [], events = [], timers = [];
  const conn = new Connection("ws://test/ws", {
    WebSocket: class extends FakeSocket {
      constructor(url) {
        super(url);
        sockets.push(this);
      }
    },
    setTimeout: (f, ms) => timers.push({f, ms}),
  });
  for (const type of ["open", "close", "broadcast", "progress"]) {
    conn.addEventListener(type, (e) => events.push(e.detail === undefined ? type : [type, e.detail]));
  }
  const socket = () => sockets.at(-1);
  const reconnect = () => {
    assert.equal(timers.length, 1, "one reconnect timer");
    timers.pop().f();
  };
  return {conn, sockets, events, timers, socket, reconnect};
}

// Lets every settled promise run its handlers.
const flush = () => new Promise((resolve) => setImmediate(resolve));

// The state of a promise, readable without awaiting it.
function track(promise) {
  const state = {settled: false};
  promise.then((value) => Object.assign(state, {settled: true, value}),
               (error) => Object.assign(state, {settled: true, error}));
  return state;
}

const lost = (sent) => (error) => error instanceof ConnectionError && error.sent === sent;

describe("protocol", () => {
  it("matches answers given out of order, with broadcasts and progress between them", async () => {
    const {conn, socket, events} = fixture();
    socket().open();
    const calls = ["a", "b", "c"].map((name) => conn.call("object", "RETRIEVE", {name}));
    const states = calls.map(track);
    const [a, b, c] = socket().sent;
    assert.deepEqual(socket().sent.map((m) => m.requests[0].payload.name), ["a", "b", "c"]);
    assert.equal(new Set(socket().numbers()).size, 3);

    socket().answer(c.transactionNr, {is: "c"});
    socket().deliver({message: "INSTANCE_SWITCH"});
    socket().deliver("not JSON");
    socket().answer(9999, {is: "unknown"});
    socket().answer(b.transactionNr, {is: "b"});
    socket().deliver({message: "IMPORT_PROGRESS", progress: {done: 1}});
    socket().answer(b.transactionNr, {is: "b again"});
    await flush();
    assert.equal(states[0].settled, false);
    socket().answer(a.transactionNr, {is: "a"});

    assert.deepEqual(await Promise.all(calls), [{is: "a"}, {is: "b"}, {is: "c"}]);
    assert.deepEqual(events, ["open", ["broadcast", "INSTANCE_SWITCH"], ["progress", {done: 1}]]);
  });

  it("sends several requests as one message and resolves with every response", async () => {
    const {conn, socket} = fixture();
    socket().open();
    const requests = [{ressource: "tag", action: "RETRIEVE", payload: {}},
                      {ressource: "setting", action: "RETRIEVE", payload: {}}];
    const answer = conn.send(requests);
    assert.deepEqual(socket().sent[0].requests, requests);
    const responses = [{result: "TAG_RETRIEVE_OK", payload: 1}, {result: "SETTING_RETRIEVE_OK", payload: 2}];
    socket().deliver({transactionNr: socket().sent[0].transactionNr, responses});
    assert.deepEqual(await answer, responses);
  });

  it("rejects a refused or empty answer with a RequestError", async () => {
    for (const [responses, result] of [[[{result: "OBJECT_DELETE_FAIL", payload: {}}], "OBJECT_DELETE_FAIL"],
                                       [[], "no answer"], [undefined, "no answer"]]) {
      const {conn, socket} = fixture();
      socket().open();
      const call = conn.call("object", "DELETE", {id: 1});
      socket().deliver({transactionNr: socket().sent[0].transactionNr, responses});
      await assert.rejects(call, (error) => error instanceof RequestError && error.result === result &&
                                            error.ressource === "object" && error.action === "DELETE");
    }
  });

  it("keeps requests made while connecting and sends them in order once open", async () => {
    const {conn, socket, events} = fixture();
    const first = conn.call("object", "RETRIEVE", {n: 1});
    const second = conn.call("object", "RETRIEVE", {n: 2});
    assert.deepEqual(socket().sent, []);
    socket().open();
    assert.deepEqual(socket().sent.map((m) => m.requests[0].payload.n), [1, 2]);
    assert.deepEqual(events, ["open"]);
    for (const m of socket().sent.reverse()) socket().answer(m.transactionNr, m.requests[0].payload);
    assert.deepEqual(await Promise.all([first, second]), [{n: 1}, {n: 2}]);
  });

  // The page told its user that these failed; sending them later would carry them out after all.
  it("never sends a request that was rejected because a connection attempt failed", async () => {
    const {conn, socket, sockets, events, reconnect} = fixture();
    socket().open();
    socket().close();
    const trash = conn.call("object", "UPDATE", {id: 7, trash: true});
    const remove = conn.call("object", "DELETE", {id: 8});
    reconnect();
    socket().close();  // the attempt fails
    await assert.rejects(trash, lost(false));
    await assert.rejects(remove, lost(false));

    reconnect();
    const later = conn.call("object", "RETRIEVE", {});
    socket().open();
    assert.deepEqual(socket().sent.map((m) => m.requests[0].action), ["RETRIEVE"]);
    socket().answer(socket().sent[0].transactionNr, {objects: []});
    assert.deepEqual(await later, {objects: []});
    assert.equal(sockets.length, 3);
    assert.deepEqual(events, ["open", "close", "open"]);
  });

  it("rejects a request in flight when its connection drops, and never sends it again", async () => {
    const {conn, socket, sockets, events, reconnect} = fixture();
    socket().open();
    const answered = conn.call("object", "RETRIEVE", {});
    const remove = conn.call("object", "DELETE", {id: 8});
    const [first, second] = socket().sent;
    socket().answer(first.transactionNr, {objects: []});
    socket().close();
    assert.deepEqual(await answered, {objects: []});
    await assert.rejects(remove, lost(true));
    assert.deepEqual(events, ["open", "close"]);

    reconnect();
    socket().open();
    assert.deepEqual(socket().sent, []);
    // An answer to the lost number, should one ever come, settles nothing.
    socket().answer(second.transactionNr, {});
    assert.equal(sockets.length, 2);
  });

  it("rejects unsent a request given while the socket is closing", async () => {
    const {conn, socket, reconnect} = fixture();
    socket().open();
    socket().closing();
    const remove = conn.call("object", "DELETE", {id: 8});
    socket().close();
    await assert.rejects(remove, lost(false));
    assert.deepEqual(socket().dropped, []);
    reconnect();
    socket().open();
    assert.deepEqual(socket().sent, []);
  });

  it("tries again with a delay that doubles up to 10 s, and starts over after each open", () => {
    const {socket, sockets, timers, events, reconnect} = fixture();
    const delays = [];
    const fail = () => {
      socket().close();
      delays.push(timers[0].ms);
      reconnect();
    };
    for (let i = 0; i < 7; i++) fail();
    socket().open();
    socket().close();
    delays.push(timers[0].ms);
    reconnect();
    fail();
    assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000, 10000, 10000, 500, 1000]);
    assert.equal(sockets.length, 10);
    assert.ok(sockets.every((s) => s.url === "ws://test/ws"));
    // Failed attempts are no news to the page: it hears of an open and of its loss.
    assert.deepEqual(events, ["open", "close"]);
  });
});
