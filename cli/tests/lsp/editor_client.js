// Drives `vek-cloud lsp` the way editors do, through the protocol library they use, over the process's
// standard streams: initialize, open a document with an error, see its diagnostics, fix it, see them
// cleared, shut down and exit. Usage: node editor_client.js <node_modules dir> <vek-cloud binary>
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const [modules, binary] = process.argv.slice(2);
const lsp = require(path.join(modules, 'vscode-languageserver-protocol', 'node'));

const uri = 'file:///work/policy.zarn';
const broken = 'actor User {}\nallow(actor, action, resource) if\n    has_permission(actor action, resource);\n';
const fixed = 'actor User {}\nallow(actor: User, action: String, resource: User) if\n    actor = resource and action = "x";\n';

function fail(message) {
    console.error(`FAIL: ${message}`);
    process.exit(1);
}
setTimeout(() => fail('timed out'), 20000).unref();

async function main() {
    const server = spawn(binary, ['lsp'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
    const connection = lsp.createProtocolConnection(
        new lsp.StreamMessageReader(server.stdout),
        new lsp.StreamMessageWriter(server.stdin),
    );
    const published = [];
    let waiting = null;
    connection.onNotification(lsp.PublishDiagnosticsNotification.type, (params) => {
        published.push(params);
        if (waiting) waiting();
    });
    const nextDiagnostics = () =>
        published.length > 0
            ? Promise.resolve(published.shift())
            : new Promise((resolve) => {
                  waiting = () => {
                      waiting = null;
                      resolve(published.shift());
                  };
              });
    connection.listen();

    const init = await connection.sendRequest(lsp.InitializeRequest.type, {
        processId: process.pid,
        rootUri: null,
        capabilities: { general: { positionEncodings: ['utf-16', 'utf-32'] } },
    });
    const caps = init.capabilities;
    if (caps.positionEncoding !== 'utf-32') fail(`positionEncoding: ${caps.positionEncoding}`);
    if (!caps.textDocumentSync || caps.textDocumentSync.change !== lsp.TextDocumentSyncKind.Full)
        fail('whole-text synchronisation expected');
    const commands = caps.executeCommandProvider.commands;
    if (commands.length !== 2 || !/^[0-9a-f-]{36}:zarn\.runTest$/.test(commands[0]))
        fail(`commands: ${JSON.stringify(commands)}`);
    await connection.sendNotification(lsp.InitializedNotification.type, {});

    await connection.sendNotification(lsp.DidOpenTextDocumentNotification.type, {
        textDocument: { uri, languageId: 'zarn', version: 1, text: broken },
    });
    let diagnostics = await nextDiagnostics();
    if (diagnostics.uri !== uri) fail(`uri: ${diagnostics.uri}`);
    const errors = diagnostics.diagnostics.filter((d) => d.severity === lsp.DiagnosticSeverity.Error);
    if (errors.length !== 1 || typeof errors[0].code !== 'string' || errors[0].source !== 'Zarn Language Server')
        fail(`diagnostics of the broken text: ${JSON.stringify(diagnostics)}`);
    if (errors[0].range.start.line !== 2) fail(`error line: ${errors[0].range.start.line}`);

    await connection.sendNotification(lsp.DidChangeTextDocumentNotification.type, {
        textDocument: { uri, version: 2 },
        contentChanges: [{ text: fixed }],
    });
    diagnostics = await nextDiagnostics();
    if (diagnostics.uri !== uri || diagnostics.diagnostics.length !== 0)
        fail(`diagnostics of the fixed text: ${JSON.stringify(diagnostics)}`);

    const shutdown = await connection.sendRequest(lsp.ShutdownRequest.type);
    if (shutdown !== null) fail(`shutdown: ${JSON.stringify(shutdown)}`);
    await connection.sendNotification(lsp.ExitNotification.type);
    const code = await exited;
    if (code !== 0) fail(`exit status ${code}`);
    connection.dispose();
    console.log('ok');
    process.exit(0);
}

main().catch((e) => fail(e && e.stack ? e.stack : String(e)));
