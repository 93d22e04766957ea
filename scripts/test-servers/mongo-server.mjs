// Starts the in-memory MongoDB wire-protocol server on a loopback port and seeds it.
// Usage: node mongo-server.mjs PORT MODULES_DIR
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [port, modules] = process.argv.slice(2);
const entry = path.join(modules, 'node_modules/@push.rocks/smartmongo/dist_ts/congodb/index.js');
const {CongoServer} = await import(pathToFileURL(entry).href);

const server = new CongoServer({port: Number(port), host: '127.0.0.1'});
await server.start();
console.log(`mongo on 127.0.0.1:${port}`);
