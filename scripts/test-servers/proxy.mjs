// Relays one loopback port to another, changing only what a test needs:
//   pg-notls     answers a PostgreSQL client's TLS (and GSS) requests with "N", so the
//                server appears to decline TLS;
//   mysql-notls  clears the TLS capability bit in the MariaDB server's greeting;
//   tls          ends TLS with the given certificate and relays the plain bytes (a server
//                that speaks no TLS of its own gets a TLS port in front of it).
// Usage: node proxy.mjs MODE LISTEN_PORT TARGET_PORT [CERT KEY]
import net from 'node:net';
import tls from 'node:tls';
import fs from 'node:fs';

const [mode, listenPort, targetPort, certFile, keyFile] = process.argv.slice(2);
const host = '127.0.0.1';

function relay(client, initial) {
    const server = net.connect({host, port: Number(targetPort)});
    server.on('error', () => client.destroy());
    client.on('error', () => server.destroy());
    server.on('connect', () => {
        if (initial && initial.length) server.write(initial);
        client.pipe(server);
    });
    return server;
}

function pgNoTls(client) {
    let buffered = Buffer.alloc(0);
    const onData = (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        while (buffered.length >= 8) {
            const length = buffered.readUInt32BE(0);
            const code = buffered.readUInt32BE(4);
            // SSLRequest and GSSENCRequest: eight bytes each, refused with one "N".
            if (length === 8 && (code === 80877103 || code === 80877104)) {
                client.write('N');
                buffered = buffered.subarray(8);
                continue;
            }
            client.removeListener('data', onData);
            const server = relay(client, buffered);
            server.pipe(client);
            return;
        }
    };
    client.on('data', onData);
}

function mysqlNoTls(client) {
    const server = net.connect({host, port: Number(targetPort)});
    server.on('error', () => client.destroy());
    client.on('error', () => server.destroy());
    let buffered = Buffer.alloc(0);
    const onGreeting = (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        if (buffered.length < 4) return;
        const length = buffered.readUIntLE(0, 3);
        if (buffered.length < 4 + length) return;
        server.removeListener('data', onGreeting);
        // Payload: protocol version, NUL-terminated server version, thread id (4),
        // scramble part 1 (8), filler (1), then the low two bytes of the capabilities.
        let at = 4 + 1;
        while (at < buffered.length && buffered[at] !== 0) at++;
        const caps = at + 1 + 4 + 8 + 1;
        if (caps + 2 <= 4 + length) {
            const CLIENT_SSL = 0x0800;
            buffered.writeUInt16LE(buffered.readUInt16LE(caps) & ~CLIENT_SSL, caps);
        }
        client.write(buffered);
        server.pipe(client);
        client.pipe(server);
    };
    server.on('data', onGreeting);
}

function tlsFront() {
    const options = {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)};
    return tls.createServer(options, (client) => {
        const server = relay(client);
        server.pipe(client);
    });
}

const handlers = {'pg-notls': pgNoTls, 'mysql-notls': mysqlNoTls};
const listener = mode === 'tls' ? tlsFront() : net.createServer(handlers[mode]);
if (!listener || (mode !== 'tls' && !handlers[mode])) {
    console.error(`unknown mode ${mode}`);
    process.exit(2);
}
listener.on('tlsClientError', () => {});
listener.listen(Number(listenPort), host, () => console.log(`proxy ${mode} on ${host}:${listenPort}`));
