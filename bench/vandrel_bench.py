"""What the benchmark clients share: the data folder, the server on a scratch home, and a
WebSocket client that times its messages."""
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import websocket

ROOT = Path(__file__).resolve().parents[1]


def data_dir() -> Path:
    """$VANDREL_BENCH_DATA (default ~/.cache/vandrel-bench), where generated data is kept."""
    d = Path(os.environ.get("VANDREL_BENCH_DATA", Path.home() / ".cache/vandrel-bench"))
    d.mkdir(parents=True, exist_ok=True)
    return d


class Server:
    """The binary with HOME at `home` (its work folder home/Vandrel) and the configuration
    given, running until stop(); the constructor returns once it listens. `preexec` runs in the
    child before the binary (a resource limit, for example)."""

    def __init__(self, binary, home: Path, config: dict, preexec=None):
        self.home = Path(home)
        self.work = self.home / "Vandrel"
        self.work.mkdir(parents=True, exist_ok=True)
        (self.work / "config.json").write_text(json.dumps(config))
        self.log = self.work / "application.log"
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([str(binary)], cwd=ROOT,
                                     env={**os.environ, "HOME": str(self.home), "DISPLAY": ""},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=preexec)
        lock = self.work / "application.lock"
        while not (lock.exists() and lock.read_text()):
            if self.proc.poll() is not None:
                raise SystemExit("the server ended before it listened")
            time.sleep(0.01)
        self.port = int(lock.read_text())

    def connect(self, timeout=30, **options) -> "Client":
        return Client(self.port, timeout, **options)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Client:
    """One WebSocket connection; its calls return the milliseconds until the answer with it."""

    def __init__(self, port, timeout=30, **options):
        self.ws = websocket.create_connection(f"ws://localhost:{port}/ws", timeout=timeout,
                                              **options)

    def round_trip(self, message: str):
        """Sends a message and waits for its answer, passing over broadcasts."""
        t = time.perf_counter()
        self.ws.send(message)
        while "responses" not in (answer := json.loads(self.ws.recv())):
            pass
        return (time.perf_counter() - t) * 1000, answer

    def call(self, ressource, action, payload, nr=0):
        """One request in a message of its own: the time and its response."""
        elapsed, answer = self.round_trip(json.dumps({"transactionNr": nr, "requests": [
            {"ressource": ressource, "action": action, "payload": payload}]}))
        return elapsed, answer["responses"][0]

    def ping(self):
        """The round trip of a ping the server answers: the transport alone."""
        t = time.perf_counter()
        self.ws.ping("floor")
        opcode, _ = self.ws.recv_data_frame(True)
        assert opcode == websocket.ABNF.OPCODE_PONG, opcode
        return (time.perf_counter() - t) * 1000

    def close(self):
        self.ws.close()
