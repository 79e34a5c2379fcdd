// The WebSocket protocol: numbered batches of requests, answers matched by number, broadcasts,
// and a connection that comes back by itself.

const OPEN = 1;  // WebSocket.OPEN

export class RequestError extends Error {
  constructor(ressource, action, result) {
    super(`${ressource} ${action}: ${result}`);
    this.ressource = ressource;
    this.action = action;
    this.result = result;
  }
}

// A request that lost its connection before its answer. One never sent (`sent` false) is dropped
// and never carried out; one that went out may have been carried out.
export class ConnectionError extends Error {
  constructor(sent) {
    super("connection lost");
    this.sent = sent;
  }
}

export class Connection extends EventTarget {
  // The options are for tests: a WebSocket class and a setTimeout of their own.
  constructor(url, options = {}) {
    super();
    this.url = url;
    this.Socket = options.WebSocket ?? globalThis.WebSocket;
    this.later = options.setTimeout ?? ((f, ms) => setTimeout(f, ms));
    this.nr = 0;
    // transactionNr -> {message, sent, resolve, reject}, in the order made; those not sent wait
    // for the connection.
    this.pending = new Map();
    this.delay = 500;
    this.connected = false;
    this.connect();
  }

  connect() {
    const ws = new this.Socket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.connected = true;
      this.delay = 500;
      for (const request of this.pending.values()) {
        if (!request.sent) this.transmit(request);
      }
      this.dispatchEvent(new Event("open"));
    };
    ws.onmessage = (event) => this.receive(event.data);
    ws.onclose = () => {
      const was = this.connected;
      this.connected = false;
      // Every request without an answer ends with the connection (or the attempt to make one),
      // and is dropped: what its caller was told failed is never sent later.
      const lost = [...this.pending.values()];
      this.pending.clear();
      for (const request of lost) request.reject(new ConnectionError(request.sent));
      if (was) this.dispatchEvent(new Event("close"));
      this.later(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 10000);
    };
  }

  transmit(request) {
    this.ws.send(request.message);
    request.sent = true;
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
    const request = this.pending.get(answer.transactionNr);
    if (!request) return;
    this.pending.delete(answer.transactionNr);
    request.resolve(answer.responses || []);
  }

  // Sends requests [{ressource, action, payload}] as one message; resolves with the responses.
  // Made while the connection is down, they wait for the next attempt to connect; when that
  // fails, they are rejected and never sent.
  send(requests) {
    this.nr = this.nr >= 2147483647 ? 1 : this.nr + 1;
    const nr = this.nr;
    const message = JSON.stringify({transactionNr: nr, requests});
    return new Promise((resolve, reject) => {
      const request = {message, sent: false, resolve, reject};
      this.pending.set(nr, request);
      // A socket that is closing drops what it is given: the request waits, and is rejected
      // unsent when the close arrives.
      if (this.connected && this.ws.readyState === OPEN) this.transmit(request);
    });
  }

  // One request; resolves with its payload, rejects with a RequestError on a "_FAIL" result and
  // with a ConnectionError when the connection is lost first.
  async call(ressource, action, payload = {}) {
    const [response] = await this.send([{ressource, action, payload}]);
    if (!response || response.result.endsWith("_FAIL")) {
      throw new RequestError(ressource, action, response ? response.result : "no answer");
    }
    return response.payload;
  }
}
