// A fake of the phone app's two ports behind the fake multiplexer
// (tests/fakes/fake_usbmuxd.mjs, `script.ports`):
//
// - the RPC port speaks the USB stream frame (4-byte big-endian length and a
//   UTF-8 text, the framer of fake_phone.mjs): every text the daemon writes is
//   recorded in order, `send` writes the app's texts on the latest stream;
// - the data port reads the 56-byte hello ("VMQHTTP1", the forward's 32 key
//   bytes, 16 random bytes), answers "VMQREADY" when tag and key match (or
//   the scripted 8 bytes), then writes the next scripted request and records
//   the answer bytes until the stream ends.
//
//   const app = new FakeIosApp({ key });         // key: the 32 bytes of the token
//   mux.script.ports = app.ports();
//   app.listening = false;                      // "Connect" to the RPC port answers 3
//   await app.until(() => app.texts.length > 0);
//   app.send('{"id":1}');  app.endRpc();
//   app.requests.push(Buffer.from('GET … HTTP/1.1\r\n\r\n'));
//   app.data                                     // [{ hello, answered, request, answer, ended }]
import { usbFrame, USB_FRAME_MAX } from './fake_phone.mjs';
import { ByteReader, muxPort } from './fake_usbmuxd.mjs';

export const HELLO_TAG = 'VMQHTTP1';
export const READY = 'VMQREADY';

export class FakeIosApp {
  constructor({ rpcPort = 9000, dataPort = 9100, key = null } = {}) {
    this.rpcPort = rpcPort;
    this.dataPort = dataPort;
    this.key = key;
    // Whether the app listens on its RPC port: a "Connect" to it answers 0 or 3.
    this.listening = true;
    // Texts received on any RPC stream, in order; framing faults seen.
    this.texts = [];
    this.errors = [];
    // RPC streams accepted so far; the last is the live one.
    this.streams = [];
    // The 8 bytes answered to a hello whose tag and key match (null: READY).
    this.answer = null;
    // Request bytes written on the next handshaken data connections, one each.
    this.requests = [];
    // One record per data connection.
    this.data = [];
    this.waiters = [];
  }

  /** The fake multiplexer's `connect` answer for this app: 3 while the RPC port is not listened on. */
  connectNumber(port) {
    return port === muxPort(this.rpcPort) && !this.listening ? 3 : 0;
  }

  /** The handlers of `script.ports`. */
  ports() {
    return {
      [this.rpcPort]: (socket, { rest }) => this.rpc(socket, rest),
      [this.dataPort]: (socket, { rest }) => void this.dataConnection(socket, rest),
    };
  }

  rpc(socket, rest) {
    const stream = { socket, pending: Buffer.alloc(0), ended: false, decoder: new TextDecoder('utf-8', { fatal: true }) };
    this.streams.push(stream);
    const take = (chunk) => {
      stream.pending = Buffer.concat([stream.pending, chunk]);
      while (stream.pending.length >= 4) {
        const length = stream.pending.readUInt32BE(0);
        if (length < 1 || length > USB_FRAME_MAX - 4) {
          this.errors.push(`bad length ${length}`);
          stream.pending = Buffer.alloc(0);
          break;
        }
        if (stream.pending.length < 4 + length) break;
        const body = stream.pending.subarray(4, 4 + length);
        stream.pending = stream.pending.subarray(4 + length);
        try {
          this.texts.push(stream.decoder.decode(body));
        } catch {
          this.errors.push('invalid UTF-8');
        }
      }
      this.wake();
    };
    const end = () => {
      stream.ended = true;
      this.wake();
    };
    if (rest.length) take(rest);
    socket.on('data', take);
    socket.on('end', end);
    socket.on('close', end);
    socket.on('error', () => {});
    this.wake();
  }

  /** Writes texts as frames on the live RPC stream. */
  send(...texts) {
    this.streams.at(-1).socket.write(Buffer.concat(texts.map(usbFrame)));
  }

  sendRaw(bytes) {
    this.streams.at(-1).socket.write(bytes);
  }

  /** Ends the live RPC stream from the app's side. */
  endRpc() {
    this.streams.at(-1).socket.destroy();
  }

  async dataConnection(socket, rest) {
    const record = { hello: null, answered: null, request: null, answer: Buffer.alloc(0), ended: false, write: (b) => socket.write(b) };
    this.data.push(record);
    socket.on('error', () => {});
    const reader = new ByteReader(socket);
    if (rest.length) reader.buffer = Buffer.concat([rest, reader.buffer]);
    const hello = await reader.read(56);
    if (!hello) {
      record.ended = true;
      return this.wake();
    }
    record.hello = Buffer.from(hello);
    const matches = hello.subarray(0, 8).toString('latin1') === HELLO_TAG && (!this.key || hello.subarray(8, 40).equals(this.key));
    record.answered = matches && this.answer === null ? READY : Buffer.from(this.answer ?? 'VMQDENY!').toString('latin1');
    socket.write(Buffer.from(record.answered, 'latin1'));
    this.wake();
    // Then the stream's bytes are the answer to the scripted request, if any.
    const take = (chunk) => {
      record.answer = Buffer.concat([record.answer, chunk]);
      this.wake();
    };
    if (reader.buffer.length) take(reader.buffer);
    reader.detach();
    socket.on('data', take);
    const end = () => {
      record.ended = true;
      this.wake();
    };
    socket.on('end', end);
    socket.on('close', end);
    socket.resume();
    if (record.answered === READY && this.requests.length) {
      record.request = this.requests.shift();
      socket.write(record.request);
    }
  }

  /** Writes `bytes` on a handshaken data connection that has no request yet. */
  request(bytes) {
    const record = this.data.find((d) => d.answered === READY && !d.request && !d.ended);
    if (!record) return null;
    record.request = Buffer.from(bytes);
    record.write(record.request);
    return record;
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Resolves with true once `pred()` holds, or with false after `guardMs`.
  async until(pred, guardMs = 20000) {
    const deadline = Date.now() + guardMs;
    while (!pred()) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return true;
  }
}
