// Starts the in-memory MongoDB wire-protocol test server on 127.0.0.1.
// Usage: node start.mjs PORT   (prints "listening PORT" once ready; SIGTERM stops it)
import { CongoServer } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';
import { HelloHandler } from '@push.rocks/smartmongo/dist_ts/congodb/server/handlers/HelloHandler.js';

// Without topologyVersion the driver polls at its heartbeat interval instead of
// spinning on awaitable hellos, which this server answers at once.
const originalHandle = HelloHandler.prototype.handle;
HelloHandler.prototype.handle = async function (context) {
  const reply = await originalHandle.call(this, context);
  delete reply.topologyVersion;
  return reply;
};

const port = Number(process.argv[2] || 27017);
const server = new CongoServer({ port, host: '127.0.0.1', storage: 'memory' });
await server.start();
process.stdout.write(`listening ${port}\n`);
const stop = async () => { await server.stop(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
