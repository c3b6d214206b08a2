// Drives the real `trelm mcp` over standard input and output, with the official MCP SDK as
// the agent's side (and with raw lines where the test needs bytes no SDK would send). Usage:
//   node drive.mjs <trelm> <scenario> [golden tools.json] [scenario arguments]
// Each scenario prints its facts as lines and exits 1 at its first failed check.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';

const [, , trelm, scenario, golden, ...rest] = process.argv;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The children of a process, over all its threads.
function childrenOf(pid) {
  const out = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

// Whether a process still runs (a zombie does not).
function running(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// The last PID handed out in this PID namespace: unchanged means no process or thread started.
const lastPid = () => Number(fs.readFileSync('/proc/sys/kernel/ns_last_pid', 'utf8'));

async function connect(command = trelm, args = ['mcp'], env = {}) {
  const transport = new StdioClientTransport({ command, args, env: { ...process.env, ...env }, stderr: 'inherit' });
  // The SDK hands the negotiated version to a transport that keeps it.
  transport.setProtocolVersion = (version) => {
    transport.negotiated = version;
  };
  const client = new Client({ name: 'trelm-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

const textOf = (result) => result.content[0].text;
const errorOf = (result) => {
  assert.equal(result.isError, true, JSON.stringify(result));
  return JSON.parse(textOf(result));
};

const scenarios = {
  // The negotiated version and the tool list against the golden file.
  async tools() {
    const { client, transport } = await connect();
    assert.equal(client.getServerVersion().name, 'trelm');
    assert.equal(client.getServerVersion().version, 'v0.1.0');
    const { tools } = await client.listTools();
    assert.deepEqual(tools, JSON.parse(fs.readFileSync(golden, 'utf8')));
    console.log(`negotiated ${transport.negotiated}; tools ${tools.length}`);
    assert.equal(transport.negotiated, LATEST_PROTOCOL_VERSION);
    await client.close();
  },

  // Every read-only tool; the SDK checks each structured answer against its output schema.
  async readonly() {
    const { client } = await connect();
    await client.listTools();
    const calls = [
      ['trelm_ping', {}],
      ['trelm_capabilities', {}],
      ['trelm_status', {}],
      ['trelm_diagnose', {}],
      ['trelm_inspect', { target: '-x' }],
      ['trelm_leak_check', { network: false, expected_ips: null }],
      ['trelm_protection', {}],
      ['trelm_apps', { for: '1s' }],
      ['trelm_explain', { target: ' example.com ' }],
      ['trelm_observe', { duration: '1s', interval: '1s' }],
      ['trelm_check', { duration: '1s' }],
      ['trelm_logs', { lines: 5 }],
    ];
    const answers = {};
    for (const [name, args] of calls) {
      answers[name] = await client.callTool({ name, arguments: args });
      console.log(`${name}: ${answers[name].isError ? 'error' : 'ok'}`);
    }
    assert.deepEqual(answers.trelm_ping.structuredContent, { ok: true });
    assert.deepEqual(errorOf(answers.trelm_status), {
      code: 'TUNNEL_UNHEALTHY',
      message: 'TUNNEL_UNHEALTHY: trelm 未运行或控制 socket 不可达',
      status: 'error',
    });
    assert.deepEqual(answers.trelm_diagnose.structuredContent.findings, [
      { severity: 'error', title: 'trelm 未运行(连不上守护进程)', remediation: 'trelm up' },
    ]);
    const inspect = answers.trelm_inspect.structuredContent;
    assert.equal(inspect.command[0], trelm);
    assert.equal(inspect.command.at(-1), '--target=-x');
    assert.equal(typeof inspect.json, 'object', JSON.stringify(inspect));
    assert.equal(inspect.json.kind, 'client');
    assert.equal(inspect.json.next_actions[0], 'trelm up');
    const explain = answers.trelm_explain.structuredContent;
    assert.deepEqual(explain.command.slice(1), ['explain', '--json', 'example.com']);
    // With the Core stopped the leak check's own report says the risk is high, so `ok` is false.
    const leak = answers.trelm_leak_check.structuredContent;
    assert.equal(leak.ok, false, JSON.stringify(leak));
    assert.deepEqual(leak.command.slice(1, 3), ['leak-check', '--json'], JSON.stringify(leak));
    assert.equal(leak.json.kind, 'leak', JSON.stringify(leak));
    assert.equal(leak.json.risk, 'high', JSON.stringify(leak));
    const check = answers.trelm_check.structuredContent;
    assert.equal(check.next_actions.at(-1), 'add network=true with expected_ips for an opt-in egress check');
    assert.equal(check.leak, undefined);
    await client.close();
  },

  // Arguments refused by the schema or by the explain check start no process.
  async refusals() {
    const { client } = await connect();
    await client.listTools();
    const before = lastPid();
    const refused = [
      ['trelm_explain', {}],
      ['trelm_policy_apply', { add: ['a.com'] }],
      ['trelm_status', { extra: true }],
      ['trelm_explain', { target: '-h' }],
      ['trelm_explain', { target: '--config=/etc/shadow' }],
    ];
    const codes = [];
    for (const [name, args] of refused) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      codes.push(textOf(result).startsWith('{') ? JSON.parse(textOf(result)).code : 'schema');
    }
    assert.deepEqual(codes, ['schema', 'schema', 'schema', 'POLICY_INVALID', 'POLICY_INVALID']);
    const started = lastPid() - before;
    console.log(`processes started by the refused calls: ${started}`);
    assert.equal(started, 0);
    await client.close();
  },

  // Raw lines: each bad one gets a JSON-RPC error and the server keeps answering.
  async badinput() {
    const server = spawn(trelm, ['mcp'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let buffer = '';
    const waiting = [];
    server.stdout.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        waiting.shift()?.(JSON.parse(line));
      }
    });
    const ask = (line) =>
      new Promise((resolve) => {
        waiting.push(resolve);
        server.stdin.write(line + '\n');
      });
    const req = (id, method, params = {}) => JSON.stringify({ jsonrpc: '2.0', id, method, params });
    const cases = [
      ['call before initialize', req(1, 'tools/call', { name: 'trelm_ping', arguments: {} }), -32002],
      ['garbage', 'garbage{', -32700],
      ['2 MiB line', 'x'.repeat(2 << 20), -32600],
    ];
    const afterInit = [
      ['unknown method', req(3, 'resources/list'), -32601],
      ['unknown tool', req(4, 'tools/call', { name: 'trelm_nope', arguments: {} }), -32602],
    ];
    for (const [what, line, code] of cases) {
      const reply = await ask(line);
      assert.equal(reply.error?.code, code, what);
      console.log(`${what}: ${reply.error.code} ${reply.error.message.slice(0, 60)}`);
      assert.deepEqual((await ask(req(90, 'ping'))).result, {});
    }
    await ask(req(2, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } }));
    server.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    for (const [what, line, code] of afterInit) {
      const reply = await ask(line);
      assert.equal(reply.error?.code, code, what);
      console.log(`${what}: ${reply.error.code} ${reply.error.message}`);
      assert.deepEqual((await ask(req(91, 'ping'))).result, {});
    }
    const pong = await ask(req(5, 'tools/call', { name: 'trelm_ping', arguments: {} }));
    assert.deepEqual(pong.result.structuredContent, { ok: true });
    server.stdin.end();
    await new Promise((resolve) => server.on('exit', resolve));
  },

  // Closing the input ends the server within a second, and its running child with it.
  async stdin() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trelm-mcp-'));
    const hung = path.join(dir, 'core.sock');
    const silent = net.createServer(() => {}).listen(hung);
    const { client, transport } = await connect(trelm, ['mcp'], { TRELM_STATUS_SOCKET: hung });
    const pid = transport.pid;
    const call = client.callTool({ name: 'trelm_protection', arguments: {} }).catch(() => 'ended');
    let children = [];
    for (let i = 0; i < 200 && children.length === 0; i++) {
      await sleep(10);
      children = childrenOf(pid);
    }
    assert.equal(children.length, 1, 'the protection child runs');
    const start = Date.now();
    const exited = new Promise((resolve) => transport._process.on('exit', resolve));
    transport._process.stdin.end();
    await exited;
    const took = Date.now() - start;
    console.log(`exit after closed input: ${took} ms; child left: ${running(children[0])}`);
    assert.ok(took < 1000, `took ${took} ms`);
    assert.equal(running(children[0]), false);
    await call;
    silent.close();
    fs.rmSync(dir, { recursive: true, force: true });
  },

  // As nobody the changes of the Core and the reconnect are refused.
  async nobody() {
    const { client } = await connect('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', trelm, 'mcp']);
    for (const [name, args] of [
      ['trelm_set_transport', { link: 'trelm://x' }],
      ['trelm_rehijack', {}],
      ['trelm_reconnect', {}],
    ]) {
      const err = errorOf(await client.callTool({ name, arguments: args }));
      assert.equal(err.code, 'PRIVILEGE_REQUIRED', name);
      assert.equal(err.message, '改动类操作需 root');
      console.log(`${name} as nobody: ${err.code}`);
    }
    await client.close();
  },

  // An SDK abort of a reconnect ends its poll: a stand-in Guardian on the (private) socket path
  // keeps the recovery running and counts the polls, which stop with the abort. Runs as root.
  async abort() {
    const socket = '/var/run/trelm/guardian.sock';
    fs.mkdirSync(path.dirname(socket), { recursive: true });
    fs.rmSync(socket, { force: true });
    const running = JSON.stringify({ recovery_id: 'recovery-7', state: 'running', stage: 'probing' }) + '\n';
    let polls = 0;
    let firstPoll;
    const polled = new Promise((resolve) => (firstPoll = resolve));
    const guardian = http.createServer((req, res) => {
      req.resume();
      const known = req.method === 'POST' ? req.url === '/v1/recoveries' : req.url === '/v1/recoveries/current';
      if (known && req.method === 'GET') {
        polls++;
        firstPoll();
      }
      res.writeHead(known ? (req.method === 'POST' ? 202 : 200) : 404, {
        'Content-Type': 'application/json',
        'Content-Length': Buffer.byteLength(running),
      });
      res.end(running);
    });
    guardian.listen(socket);
    await once(guardian, 'listening');
    const { client } = await connect();
    await client.listTools();
    const controller = new AbortController();
    const call = client
      .callTool({ name: 'trelm_reconnect', arguments: {} }, undefined, { signal: controller.signal })
      .then(() => 'answered', (e) => `${e.name}: ${e.message}`);
    await polled;
    controller.abort();
    const ended = await call;
    console.log(`the aborted call: ${ended}`);
    assert.match(ended, /AbortError/);
    const atAbort = polls;
    // Left alone, the poll would ask every 500 ms for another 2 s.
    await sleep(1500);
    console.log(`polls before the abort: ${atAbort}; after it: ${polls - atAbort}`);
    assert.equal(polls, atAbort);
    assert.deepEqual((await client.callTool({ name: 'trelm_ping', arguments: {} })).structuredContent, { ok: true });
    await client.close();
    guardian.close();
  },

  // Four calls aborted by the SDK while their children hang on a silent socket: every child
  // is gone within a second, and a fifth call starts its child at once (its slot is free).
  async cancel() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trelm-mcp-'));
    const hung = path.join(dir, 'core.sock');
    const silent = net.createServer(() => {}).listen(hung);
    const { client, transport } = await connect(trelm, ['mcp'], { TRELM_STATUS_SOCKET: hung });
    await client.listTools();
    const pid = transport.pid;
    const controllers = Array.from({ length: 4 }, () => new AbortController());
    const calls = controllers.map((controller) =>
      client
        .callTool({ name: 'trelm_protection', arguments: {} }, undefined, { signal: controller.signal })
        .then(() => 'answered', (e) => `${e.name}: ${e.message}`),
    );
    let children = [];
    for (let i = 0; i < 500 && children.length < 4; i++) {
      await sleep(10);
      children = childrenOf(pid);
    }
    assert.equal(children.length, 4, 'the four children run');
    const start = Date.now();
    controllers.forEach((controller) => controller.abort());
    const ended = await Promise.all(calls);
    console.log(`the aborted calls: ${ended[0]}`);
    assert.ok(ended.every((e) => /AbortError/.test(e)), ended.join('; '));
    while (children.some(running) && Date.now() - start < 2000) await sleep(5);
    const gone = Date.now() - start;
    console.log(`four aborted children gone after ${gone} ms`);
    assert.ok(!children.some(running), 'the aborted children still run');
    assert.ok(gone < 1000, `took ${gone} ms`);
    const fifth = client.callTool({ name: 'trelm_protection', arguments: {} }).catch((e) => e.message);
    const asked = Date.now();
    let started = [];
    while (started.length === 0 && Date.now() - asked < 2000) {
      await sleep(5);
      started = childrenOf(pid).filter((child) => !children.includes(child));
    }
    const took = Date.now() - asked;
    console.log(`the fifth call's child started after ${took} ms`);
    assert.equal(started.length, 1);
    assert.ok(took < 500, `took ${took} ms`);
    await client.close();
    await fifth;
    silent.close();
    fs.rmSync(dir, { recursive: true, force: true });
  },

  // Version negotiation and batches over raw lines: a version the server does not know gets
  // the newest it speaks (one the SDK speaks too); under 2025-03-26 a batch is answered as one
  // array, under the later versions it is an invalid request.
  async batches() {
    const session = (version) => {
      const server = spawn(trelm, ['mcp'], { stdio: ['pipe', 'pipe', 'inherit'] });
      let buffer = '';
      const waiting = [];
      server.stdout.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          waiting.shift()?.(JSON.parse(line));
        }
      });
      const ask = (message) =>
        new Promise((resolve) => {
          waiting.push(resolve);
          server.stdin.write(JSON.stringify(message) + '\n');
        });
      const init = ask({
        jsonrpc: '2.0', id: 0, method: 'initialize',
        params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
      });
      const end = async () => {
        server.stdin.end();
        await once(server, 'exit');
      };
      return { init, ask, end };
    };
    const unknown = session('2099-01-01');
    const offered = (await unknown.init).result.protocolVersion;
    console.log(`an unknown version is answered with ${offered}`);
    assert.equal(offered, '2025-11-25');
    assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(offered), 'the SDK speaks it too');
    await unknown.end();
    const batch = [
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 1, method: 'ping' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'trelm_ping', arguments: {} } },
      { jsonrpc: '2.0', id: 3, method: 'tools/list' },
    ];
    const old = session('2025-03-26');
    assert.equal((await old.init).result.protocolVersion, '2025-03-26');
    const answers = await old.ask(batch);
    assert.ok(Array.isArray(answers), JSON.stringify(answers));
    const byId = Object.fromEntries(answers.map((a) => [a.id, a]));
    assert.deepEqual(Object.keys(byId).sort(), ['1', '2', '3']);
    assert.deepEqual(byId[2].result.structuredContent, { ok: true });
    assert.equal(byId[3].result.tools.length, 18);
    console.log(`2025-03-26 batch of ${batch.length}: ${answers.length} answers in one array`);
    await old.end();
    for (const version of ['2025-06-18', '2025-11-25']) {
      const later = session(version);
      assert.equal((await later.init).result.protocolVersion, version);
      const refused = await later.ask(batch);
      console.log(`${version} batch: ${refused.error?.code}`);
      assert.equal(refused.error?.code, -32600);
      await later.end();
    }
  },

  // The client stops reading (its end of the server's output closed), then sends a change:
  // rest is the policy change's arguments as JSON. The server must end within a second
  // without making it; the test checks the Guardian's rules itself.
  async stdout() {
    const [args] = rest;
    const server = spawn(trelm, ['mcp'], { stdio: ['pipe', 'pipe', 'inherit'] });
    // Writes after the server's end fail: the test looks at the exit instead.
    server.stdin.on('error', () => {});
    const exited = once(server, 'exit');
    let buffer = '';
    const initialized = new Promise((resolve) =>
      server.stdout.on('data', (chunk) => {
        buffer += chunk;
        if (buffer.includes('\n')) resolve();
      }),
    );
    server.stdin.write(JSON.stringify({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    }) + '\n');
    await initialized;
    server.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    server.stdout.destroy();
    const start = Date.now();
    await sleep(50);
    server.stdin.write(JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'trelm_policy_apply', arguments: JSON.parse(args) },
    }) + '\n');
    const [code] = await exited;
    const took = Date.now() - start;
    console.log(`exit ${code} ${took} ms after the client closed its end of the output`);
    assert.ok(took < 1000, `took ${took} ms`);
    assert.notEqual(code, 0);
  },

  // One call for a test that checks its effects itself: rest is the user id to run
  // `trelm mcp` as ("root" for no change), the tool and its arguments as JSON. The SDK checks
  // a structured answer against the tool's output schema; the answer is printed on one line.
  async call() {
    const [user, name, args] = rest;
    const { client } =
      user === 'root'
        ? await connect()
        : await connect('setpriv', [`--reuid=${user}`, `--regid=${user}`, '--clear-groups', trelm, 'mcp']);
    await client.listTools();
    const answer = await client.callTool({ name, arguments: JSON.parse(args) });
    console.log(`answer ${JSON.stringify(answer)}`);
    await client.close();
  },

  // 200 calls at once: children alive at once, the server's largest RSS, time to the last answer.
  async figure() {
    const { client, transport } = await connect();
    await client.listTools();
    const pid = transport.pid;
    let most = 0;
    const sampler = setInterval(() => {
      try {
        most = Math.max(most, childrenOf(pid).length);
      } catch {}
    }, 2);
    const start = Date.now();
    const outcomes = await Promise.all(
      Array.from({ length: 200 }, () =>
        client.callTool({ name: 'trelm_protection', arguments: {} }).then(
          (r) => ({ answered: true, busy: false, at: Date.now() - start, ok: !r.isError }),
          (e) => ({ answered: true, busy: e.code === -32000, at: Date.now() - start, message: e.message }),
        ),
      ),
    );
    clearInterval(sampler);
    const last = Math.max(...outcomes.map((o) => o.at));
    const hwm = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    const busy = outcomes.filter((o) => o.busy);
    const served = outcomes.filter((o) => !o.busy);
    console.log(`children alive at once: ${most}`);
    console.log(`largest RSS of trelm mcp: ${(hwm / 1024).toFixed(1)} MiB`);
    console.log(`time to the last answer: ${last} ms`);
    console.log(`served ${served.length}, busy ${busy.length}, slowest busy answer ${Math.max(0, ...busy.map((o) => o.at))} ms`);
    assert.equal(outcomes.length, 200);
    assert.ok(most <= 4, `most ${most}`);
    assert.ok(hwm < 64 * 1024, `hwm ${hwm} kB`);
    assert.ok(served.every((o) => o.ok !== undefined), JSON.stringify(served.filter((o) => o.ok === undefined)));
    assert.ok(busy.length > 0);
    assert.ok(busy.every((o) => o.at < 2000), 'the busy answers come at once');
    await client.close();
  },
};

await scenarios[scenario]();
console.log(`${scenario}: passed`);
process.exit(0);
