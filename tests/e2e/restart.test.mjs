// A restart as viewers see it: the program (TICKERHALL_HEADLESS) on a
// loopback port the test picks, the live page it serves in headless
// Chromium; the program stopped with SIGTERM (the page is told 1001 Going
// Away) and started again on the same port. The page comes back by itself.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, TIMEOUT } from './chromium.mjs';
import { freePort, serving, startProgram } from './program.mjs';

// How long the page may take to be back: its waits grow to 10 s at most.
const BACK = 60000;

let browser;
const programs = [];

after(async () => {
  await browser?.close();
  for (const program of programs) if (program.child.exitCode === null && program.child.signalCode === null) {
    program.child.kill('SIGKILL');
    await program.exited;
  }
});

function start(port) {
  const program = startProgram(['--port', String(port), '--listen', '127.0.0.1']);
  programs.push(program);
  return program;
}

test('after a SIGTERM and a start on the same port, the live page reconnects by itself and shows updates', async () => {
  const port = await freePort();
  let program = start(port);
  await serving(port);
  browser = await launchChromium();
  const context = await browser.newContext();
  // Each socket the page opens, and the code each one closes with.
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    window.sockets = [];
    window.WebSocket = function (url, protocol) {
      const socket = protocol === undefined ? new Native(url) : new Native(url, protocol);
      window.sockets.push('open');
      socket.addEventListener('close', (e) => window.sockets.push(e.code));
      return socket;
    };
  });
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  await page.goto(`http://127.0.0.1:${port}/wsquotes.html`);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'online');
  await page.waitForFunction(() => document.getElementById('updates').textContent !== '0 updates');
  await page.evaluate(() => { window.notReloaded = true; });
  const updates = () => page.$eval('#updates', (line) => parseInt(line.textContent, 10));

  program.child.kill('SIGTERM');
  await page.waitForFunction(() => window.sockets.includes(1001));
  await page.waitForFunction(() => document.getElementById('state').className === 'offline');
  assert.deepEqual(await program.exited, { code: 0, signal: null });
  const before = await updates();

  program = start(port);
  await serving(port);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'online', null,
    { timeout: BACK });
  await page.waitForFunction(() => !document.getElementById('quotes').classList.contains('stale'), null,
    { timeout: BACK });
  await page.waitForFunction((count) => parseInt(document.getElementById('updates').textContent, 10) > count + 2,
    before, { timeout: BACK });
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the same page, not a reload');
  const sockets = await page.evaluate(() => window.sockets);
  assert.deepEqual(sockets.slice(0, 2), ['open', 1001], sockets.join(' '));
  assert.equal(sockets.at(-1), 'open', sockets.join(' '));
  assert.equal(await page.$$eval('#rows tr', (rows) => rows.length), 20);
  program.child.kill('SIGTERM');
  assert.deepEqual(await program.exited, { code: 0, signal: null });
});
