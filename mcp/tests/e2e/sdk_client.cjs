// Drives `vek-cloud experimental mcp` with the MCP TypeScript SDK's own client over stdio, as an
// assistant's host does. Usage: node sdk_client.cjs VEK_CLOUD POLICY_FILE; the environment carries
// VEK_URL and VEK_AUTH. Prints one JSON object with what the client saw.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
    const [vekCloud, policyFile] = process.argv.slice(2);
    const transport = new StdioClientTransport({
        command: vekCloud,
        args: ["experimental", "mcp"],
        env: { ...process.env },
        stderr: "pipe",
    });
    const client = new Client({ name: "vek-e2e", version: "1.0.0" });
    await client.connect(transport);
    const tools = await client.listTools();
    const validate = await client.callTool({ name: "validate_policy", arguments: { files: [policyFile] } });
    const authorize = await client.callTool({
        name: "authorize",
        arguments: {
            actor_type: "User", actor_id: "alice", action: "read", resource_type: "Repo", resource_id: "acme",
        },
    });
    let refused = null;
    try {
        await client.callTool({ name: "validate_policy", arguments: {} });
    } catch (e) {
        refused = { code: e.code, message: e.message };
    }
    const out = {
        protocolVersion: transport._protocolVersion ?? null,
        serverVersion: client.getServerVersion(),
        instructionsStart: (client.getInstructions() || "").slice(0, 42),
        tools: tools.tools.map((t) => t.name).sort(),
        validate: validate.content[0].text,
        authorize: authorize.content[0].text,
        refused,
    };
    await client.close();
    process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
});
