// The WebSocket protocol: numbered batches of requests, answers matched by number, broadcasts,
// and a connection that comes back by itself.

export class RequestError extends Error {
  constructor(ressource, action, result) {
    super(`${ressource} ${action}: ${result}`);
    this.ressource = ressource;
    this.action = action;
    this.result = result;
  }
}

export class Connection extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.nr = 0;
    this.pending = new Map();  // transactionNr -> {resolve, reject}
    this.queue = [];           // messages waiting for the connection
    this.delay = 500;
    this.connected = false;
    this.connect();
  }

  connect() {
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.connected = true;
      this.delay = 500;
      for (const message of this.queue.splice(0)) ws.send(message);
      this.dispatchEvent(new Event("open"));
    };
    ws.onmessage = (event) => this.receive(event.data);
    ws.onclose = () => {
      const was = this.connected;
      this.connected = false;
      // Requests in flight are lost with the connection; their callers hear of it.
      for (const [, p] of this.pending) p.reject(new Error("connection lost"));
      this.pending.clear();
      if (was) this.dispatchEvent(new Event("close"));
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 10000);
    };
  }

  receive(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return;
    }
    if (answer.message === "IMPORT_PROGRESS") {
      this.dispatchEvent(new CustomEvent("progress", {detail: answer.progress}));
      return;
    }
    if (answer.message) {
      this.dispatchEvent(new CustomEvent("broadcast", {detail: answer.message}));
      return;
    }
    const p = this.pending.get(answer.transactionNr);
    if (!p) return;
    this.pending.delete(answer.transactionNr);
    p.resolve(answer.responses || []);
  }

  // Sends requests [{ressource, action, payload}] as one message; resolves with the responses.
  send(requests) {
    this.nr = this.nr >= 2147483647 ? 1 : this.nr + 1;
    const nr = this.nr;
    const message = JSON.stringify({transactionNr: nr, requests});
    return new Promise((resolve, reject) => {
      this.pending.set(nr, {resolve, reject});
      if (this.connected) this.ws.send(message);
      else this.queue.push(message);
    });
  }

  // One request; resolves with its payload, rejects with a RequestError on a "_FAIL" result.
  async call(ressource, action, payload = {}) {
    const [response] = await this.send([{ressource, action, payload}]);
    if (!response || response.result.endsWith("_FAIL")) {
      throw new RequestError(ressource, action, response ? response.result : "no answer");
    }
    return response.payload;
  }
}
