// End-to-end test of the administration page: the real host with the real
// modules and the file-backed platform on a temporary root, driven through
// headless Chromium.
//
// Environment (set by run_browser_test.sh):
//   ORVA_HOST        the orva-webapi-host executable
//   ORVA_MODULES     the directory of API modules
//   ORVA_WEB         the page directory
//   ORVA_ARTIFACTS   where screenshots go
//   CHROMIUM         the Chromium executable
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync, spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {chromium} = require('playwright-core');
const checks = require('./page_checks');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

const HOST = env('ORVA_HOST');
const MODULES = env('ORVA_MODULES');
const WEB = env('ORVA_WEB');
const ARTIFACTS = env('ORVA_ARTIFACTS');
const CHROMIUM = env('CHROMIUM');
// Over HTTPS when set: the host serves this certificate, which Node trusts
// through NODE_EXTRA_CA_CERTS and Chromium by its key's SPKI hash.
const TLS = process.env.ORVA_TLS_CERT ? {
  cert: process.env.ORVA_TLS_CERT,
  key: env('ORVA_TLS_KEY'),
  spki: env('ORVA_TLS_SPKI'),
} : null;
// Built beside the host.
const SEED_ROOT = path.join(path.dirname(HOST), 'orva-seed-root');

// Generous: the machine may be slow and busy with parallel tests.
const DEADLINE_MS = 30000;
const TELNET_EVENT_IDS = new Set([0x11B00100, 0x11B00101, 0x11B00106, 0x11B00107]);
// What the panel says of a change that waits for its confirmation.
const APPLIED_PENDING = 'Settings applied for now: they are kept only once you confirm them above.';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; fails with `what` after the
// deadline, showing the last value seen.
async function eventually(what, probe) {
  const end = Date.now() + DEADLINE_MS;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end)
      assert.fail(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

// One host process on its own temporary root and an ephemeral port. The
// root is seeded beforehand around a system configuration of the test's own
// (seeding keeps existing files), so that the cipher support does not
// depend on this machine's processor.
async function startHost({cipherSupport, extraArgs = []}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orva-browser-root-'));
  fs.mkdirSync(path.join(root, 'etc'));
  fs.writeFileSync(
      path.join(root, 'etc/system.conf'),
      `supportssh="yes"\nhw_acc_cipher_support="${cipherSupport ? 'yes' : 'no'}"\n`);
  execFileSync(SEED_ROOT, [root], {stdio: 'inherit'});
  const args = [
    '--address', '127.0.0.1', '--port', '0', '--root', root, '--modules', MODULES, '--web', WEB,
    '--threads', '2', ...(TLS ? ['--tls-cert', TLS.cert, '--tls-key', TLS.key] : []), ...extraArgs
  ];
  const child = spawn(HOST, args, {stdio: ['ignore', 'pipe', 'pipe']});
  const output = [];
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => output.push(chunk));
  const host = {root, child, output, url: null, openUrl: null, token: null, exited: null};
  child.on('exit', (code, signal) => {
    host.exited = {code, signal};
  });

  const lines = readline.createInterface({input: child.stdout});
  lines.on('line', (line) => {
    output.push(`${line}\n`);
    const m = /^listening on (https?:\/\/\S+\/)$/.exec(line);
    if (m) host.url = m[1];
  });
  try {
    await eventually('the host to print its URLs', () => {
      if (host.exited)
        assert.fail(`host exited early: ${JSON.stringify(host.exited)}\n${output.join('')}`);
      return host.url;
    });
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  // Standard output is no terminal here: the host prints no login link, the
  // token is in its file. The page is opened the way that link would.
  host.tokenFile = path.join(root, 'var/lib/webapi/admin.token');
  host.token = fs.readFileSync(host.tokenFile, 'utf8').trim();
  assert.match(host.token, /^[0-9a-f]{64}$/);
  assert.ok(!output.join('').includes(host.token), 'the token was printed or logged');
  host.openUrl = `${host.url}#token=${host.token}`;
  assert.equal(new URL(host.url).protocol, TLS ? 'https:' : 'http:');
  return host;
}

async function stopHost(host) {
  if (!host) return;
  if (!host.exited) {
    host.child.kill('SIGTERM');
    const end = Date.now() + DEADLINE_MS;
    while (!host.exited && Date.now() < end) await sleep(50);
    if (!host.exited) host.child.kill('SIGKILL');
  }
  fs.rmSync(host.root, {recursive: true, force: true});
}

// Calls the host's API with the admin token, outside the browser.
async function api(host, name, version, method, params = {}) {
  const answer = await fetch(`${host.url}api`, {
    method: 'POST',
    headers: {'Authorization': `Bearer ${host.token}`, 'Content-Type': 'application/json'},
    body: JSON.stringify({api: name, version, method, ...params}),
  });
  const json = await answer.json();
  assert.equal(json.success, true, `${name} ${method}: ${JSON.stringify(json)}`);
  return json.data;
}

const terminalState = (host) => api(host, 'ORVA.Core.Terminal', 2, 'get');

function sshdPort(host) {
  const text = fs.readFileSync(path.join(host.root, 'etc/ssh/sshd_config'), 'utf8');
  const ports = [...text.matchAll(/^\s*Port\s+(\d+)\s*$/gim)].map((m) => Number(m[1]));
  return ports.length === 1 ? ports[0] : ports;
}

// A TCP port that nothing listens on at the moment.
async function freePort() {
  const server = await listen();
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function listen() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The id of the element that has the focus ('' for none: the body).
function focusedId(page) {
  return page.evaluate(() => (document.activeElement === document.body ? '' : document.activeElement.id));
}

// Presses Tab until `id` has the focus, from wherever it is: fails after a
// page's worth of stops.
async function tabTo(page, id) {
  for (let i = 0; i < 40; ++i) {
    if ((await focusedId(page)) === id) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`#${id} never got the focus by Tab`);
}

// axe-core, the contrast of texts, switches, choices and focus rings of the
// page as it is,
// with `state` naming it in failures.
async function assertAccessible(page, state) {
  assert.deepEqual(await checks.axeViolations(page), [], `axe-core in ${state}`);
  assert.deepEqual(await checks.textContrastProblems(page), [], `text contrast in ${state}`);
  assert.deepEqual(await checks.controlContrastProblems(page), [], `switches and choices in ${state}`);
  assert.deepEqual(await checks.focusRingProblems(page), [], `focus rings in ${state}`);
}

async function textOf(locator) {
  return ((await locator.textContent()) || '').trim();
}

async function visibleText(locator) {
  return (await locator.isVisible()) ? textOf(locator) : '';
}

// The page under test, with every CSP violation and script error it reports.
async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orva-browser-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's sandbox cannot run as root; elsewhere keep it.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: [
      '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      ...(TLS ? [`--ignore-certificate-errors-spki-list=${TLS.spki}`] : [])
    ],
    viewport: {width: 1280, height: 900},
    // Screenshots show the switches as they are, not halfway through a
    // transition.
    reducedMotion: 'reduce',
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(`CSP: ${message.text()}`);
  });
  return {context, page, profile, problems};
}

async function closeBrowser(browser) {
  if (!browser) return;
  await browser.context.close();
  fs.rmSync(browser.profile, {recursive: true, force: true});
}

test('the administration page drives the terminal settings', async (t) => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  let host = null;
  let shortHost = null;
  let browser = null;
  t.after(async () => {
    await closeBrowser(browser);
    await stopHost(host);
    await stopHost(shortHost);
  });

  // A test-only flag lets a change made outside the page wait 3 s only.
  host = await startHost(
      {cipherSupport: true, extraArgs: ['--test-only-min-confirm-window', '1']});
  browser = await openBrowser();
  const {page} = browser;

  const panelTitle = page.getByRole('heading', {name: 'Terminal', exact: true});
  const sshSwitch = page.getByRole('switch', {name: 'SSH shell'});
  const telnetSwitch = page.getByRole('switch', {name: 'Telnet'});
  const portInput = page.getByLabel('SSH port');
  const cipherSwitch = page.getByRole('switch', {name: 'Only hardware-accelerated SSH ciphers'});
  const applyButton = page.locator('#terminal-form').getByRole('button', {name: 'Apply'});
  const status = page.locator('#terminal-status');
  const dialog = page.getByRole('dialog');
  const events = page.locator('#events-list > li');
  const portError = page.locator('#ssh-port-error');
  const pendingBar = page.locator('#pending');
  const pendingResult = page.locator('#pending-result');

  // Waits until the Activity panel shows a row that says `sentence`.
  async function activityShows(sentence) {
    await eventually(`the activity to say "${sentence}"`, async () => {
      const said = await page.locator('#activity-list .activity-what').allTextContents();
      return said.some((text) => text.trim() === sentence);
    });
  }

  // Puts the focus back on the bar's title, where the bar put it.
  async function pendingTitleFocus() {
    await page.locator('#pending-title').focus();
  }

  // Confirms the change the bar shows, from the keyboard: the bar takes the
  // focus as it appears; after Keep the focus is on the result line.
  async function keepChange() {
    await pendingBar.waitFor({state: 'visible'});
    await eventually('the bar focused', async () => (await focusedId(page)) === 'pending-title');
    await tabTo(page, 'pending-keep');
    await page.keyboard.press('Enter');
    await pendingBar.waitFor({state: 'hidden'});
    assert.equal(await textOf(pendingResult), 'The new settings are kept.');
    assert.equal(await focusedId(page), 'pending-result', 'the focus is on what happened');
    assert.equal(await textOf(status), 'Settings applied and kept.');
  }

  // Applies the form from the keyboard and answers the warning dialog;
  // `whileOpen` runs with the dialog open.
  async function applyWithKeyboard(answer, whileOpen) {
    await tabTo(page, 'apply');  // from wherever the focus is, as a keyboard user would
    await page.keyboard.press('Enter');
    if (answer === undefined) return null;
    await dialog.waitFor({state: 'visible'});
    const warning = await textOf(dialog);
    assert.equal(
        await page.evaluate(() => document.activeElement.textContent), 'Cancel',
        'the warning opens on its safe answer');
    if (whileOpen) {
      await whileOpen();
      // The checks moved the focus: back where the dialog opened.
      await dialog.getByRole('button', {name: 'Cancel'}).focus();
    }
    // Apply stands before Cancel.
    if (answer === 'apply') await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), answer === 'apply' ? 'confirm-apply' : 'confirm-cancel');
    await page.keyboard.press('Enter');
    await dialog.waitFor({state: 'hidden'});
    return warning;
  }

  await t.test('logs in through the link the host prints', async () => {
    await page.goto(host.openUrl);
    await panelTitle.waitFor({state: 'visible'});
    assert.equal(new URL(page.url()).hash, '', 'the token is removed from the address bar');
    const state = await terminalState(host);
    await eventually(
        'the panel to show the state',
        async () => (await portInput.inputValue()) === String(state.ssh_port));
    assert.equal(await sshSwitch.isChecked(), state.enable_ssh);
    assert.equal(await telnetSwitch.isChecked(), state.enable_telnet);
    assert.equal(await cipherSwitch.isChecked(), state.ssh_hw_acc_cipher_only);
    assert.equal(state.ssh_hw_acc_cipher_support, true);
    assert.equal(await cipherSwitch.isDisabled(), false);
    assert.equal(await focusedId(page), 'terminal-title', 'the panel has the focus');
    await eventually('the activity listed', async () => (await page.locator('#activity-list > li').count()) > 0);
    await assertAccessible(page, 'the settings');
    const counter = page.locator('#activity-page');
    assert.equal(await counter.getAttribute('aria-live'), null, 'the page counter is not live');
    assert.equal(await counter.getAttribute('role'), null);
  });

  await t.test('a reloaded page recovers its session', async () => {
    await page.reload();
    await panelTitle.waitFor({state: 'visible'});
    assert.equal(await page.locator('#login').isVisible(), false);
    await eventually(
        'the state after the reload', async () => (await portInput.inputValue()) !== '');
  });

  await t.test('switches telnet on after the warning and shows the event', async () => {
    assert.equal((await terminalState(host)).enable_telnet, false, 'a seeded root has telnet off');
    await eventually(
        'telnet shown off',
        async () => !(await telnetSwitch.isChecked()) && !(await telnetSwitch.isDisabled()));

    // Declining the warning changes nothing.
    await telnetSwitch.focus();
    await page.keyboard.press('Space');
    assert.equal(await telnetSwitch.isChecked(), true);
    const warning = await applyWithKeyboard(
        'cancel', () => assertAccessible(page, 'the confirm dialog'));
    assert.match(warning, /in the clear/);
    await eventually(
        'the refusal noted', async () => (await textOf(status)) === 'Nothing was changed.');
    assert.equal((await terminalState(host)).enable_telnet, false);

    const confirmed = await applyWithKeyboard('apply');
    assert.match(confirmed, /passwords/);
    await eventually(
        'the change applied', async () => (await textOf(status)) === APPLIED_PENDING);
    assert.equal(await telnetSwitch.isChecked(), true);
    assert.equal((await terminalState(host)).enable_telnet, true);
    await keepChange();

    const log = await api(host, 'ORVA.Core.EventLog', 1, 'get', {limit: 100});
    const newest = log.events.find((e) => TELNET_EVENT_IDS.has(e.event_id));
    assert.ok(newest, `a telnet event in ${JSON.stringify(log)}`);
    assert.equal(newest.event_id, 0x11B00100);
    const listed = Math.min(10, log.events.filter((e) => TELNET_EVENT_IDS.has(e.event_id)).length);
    await eventually('the event listed', async () => (await events.count()) === listed);
    const shown = await textOf(events.first().locator('.event-message'));
    assert.equal(shown, newest.message || 'Telnet switched on');
  });

  let newPort = 0;
  await t.test('changes the SSH port after the warning', async () => {
    const before = await terminalState(host);
    if (!(await sshSwitch.isChecked())) {
      await sshSwitch.focus();
      await page.keyboard.press('Space');
    }
    newPort = await freePort();
    assert.notEqual(newPort, before.ssh_port);
    await checks.recordLiveRegions(page, ['#pending-announce', '#pending-result', '#terminal-status']);
    await portInput.fill(String(newPort));
    const warning = await applyWithKeyboard('apply');
    assert.match(warning, new RegExp(`port ${newPort}`));
    await eventually(
        'the change applied', async () => (await textOf(status)) === APPLIED_PENDING);
    assert.equal(await portInput.inputValue(), String(newPort));
    assert.equal((await terminalState(host)).ssh_port, newPort);
    assert.equal(sshdPort(host), newPort);
    // The form is read-only meanwhile, and must be read: at full contrast.
    assert.equal(await portInput.isDisabled(), true);
    await assertAccessible(page, 'the pending bar');
    await pendingTitleFocus();
    await keepChange();
    // What a screen reader was told, in order.
    assert.match((await checks.liveTexts(page, '#pending-announce')).join('|'),
                 /^Confirm the new settings: the previous settings come back in (8\d|90) seconds unless you keep these\.$/);
    assert.deepEqual(await checks.liveTexts(page, '#pending-result'), ['The new settings are kept.']);
    assert.deepEqual(await checks.liveTexts(page, '#terminal-status'),
                     ['Applying…', APPLIED_PENDING, 'Settings applied and kept.']);
    await activityShows(`Someone with the admin token changed the SSH port from 22 to ${newPort}`);
    await activityShows(`Someone with the admin token kept the new settings: SSH port ${newPort}`);
    // The row written before the change says what was asked, not that
    // nothing changed.
    await activityShows(`Someone with the admin token asked to change the SSH port to ${newPort}`);
    const said = await page.locator('#activity-list .activity-what').allTextContents();
    assert.ok(!said.some((text) => /applied the terminal settings/.test(text)), said.join('\n'));
  });

  await t.test('refuses a port out of range beside the port field', async () => {
    await portInput.fill('70000');
    await applyWithKeyboard();
    await eventually('the error beside the port', async () => visibleText(portError));
    assert.match(await textOf(portError), /Invalid value/);
    assert.equal(await focusedId(page), 'ssh-port');
    await assertAccessible(page, 'an error beside a field');
    assert.equal(await dialog.isVisible(), false);
    assert.equal(await portInput.getAttribute('aria-invalid'), 'true');
    assert.equal((await terminalState(host)).ssh_port, newPort);
  });

  await t.test('a change the host undid after a failed check names the check', async () => {
    // The host's answer when a check fails after a change; the machine
    // here would pass every check.
    const answer = {success: false, error: {code: 1022},
                    failed_check: 'firewall: ssh port 2222 not accepted', restored: true};
    await page.route('**/api', (route) => {
      const body = route.request().postDataJSON();
      if (body && body.method === 'set') {
        return route.fulfill({status: 502, contentType: 'application/json', body: JSON.stringify(answer)});
      }
      return route.continue();
    });
    try {
      await portInput.fill('2222');
      await applyWithKeyboard('apply');
      const message = page.locator('#terminal-message');
      await eventually('the failed check said', async () => visibleText(message));
      assert.equal(await textOf(message),
                   'The change did not take effect on the machine: it was undone. ' +
                   'The check that failed: firewall: ssh port 2222 not accepted.');
      assert.equal(await message.getAttribute('role'), 'alert');
      assert.equal(await textOf(status), 'Nothing was changed.');
      assert.equal(await focusedId(page), 'apply', 'the focus stays on Apply');
    } finally {
      await page.unroute('**/api');
    }
    await page.getByRole('button', {name: 'Discard changes'}).click();
    assert.equal(await portInput.inputValue(), String(newPort));
  });

  await t.test('shows a port conflict beside the port field', async () => {
    const server = await listen();
    try {
      const taken = server.address().port;
      await portInput.fill(String(taken));
      await applyWithKeyboard('apply');
      await eventually('the conflict message', async () => visibleText(portError));
      assert.equal(await textOf(portError), 'The port is used by another service.');
      assert.equal(
          await portInput.inputValue(), String(taken), 'the refused port stays for correction');
      assert.equal((await terminalState(host)).ssh_port, newPort);
      assert.equal(sshdPort(host), newPort);

      await page.getByRole('button', {name: 'Discard changes'}).click();
      assert.equal(await portInput.inputValue(), String(newPort));
      assert.equal(await portError.isVisible(), false);
    } finally {
      await new Promise((resolve) => server.close(resolve));
    }
  });

  await t.test('a switch that does not take effect is reported beside it', async () => {
    const faults = path.join(host.root, 'etc/faults.conf');
    fs.writeFileSync(faults, 'ORVAServiceActionSet:4 noeffect\n');
    try {
      assert.equal(await telnetSwitch.isChecked(), true);
      await telnetSwitch.focus();
      await page.keyboard.press('Space');
      await applyWithKeyboard();  // switching telnet off needs no warning
      const telnetError = page.locator('#enable-telnet-error');
      await eventually('the error beside telnet', async () => visibleText(telnetError));
      assert.equal(await textOf(telnetError), 'The change could not be applied.');
      assert.equal(await telnetSwitch.isChecked(), true, 'the panel shows the state as it is');
      assert.equal((await terminalState(host)).enable_telnet, true);
      const log = await api(host, 'ORVA.Core.EventLog', 1, 'get', {limit: 1});
      assert.equal(log.events[0].event_id, 0x11B00107);
      await eventually(
          'the failure listed first',
          async () => (await events.count()) === 2 &&
              (await textOf(events.first().locator('.event-message'))) === log.events[0].message);
    } finally {
      fs.rmSync(faults, {force: true});
    }
  });

  await t.test('switches the SSH shell off and on', async () => {
    const portHint = page.locator('#ssh-port-hint');
    await sshSwitch.focus();
    await page.keyboard.press('Space');
    assert.equal(await portInput.isDisabled(), true, 'the port only counts while SSH is on');
    assert.match(await textOf(portHint), /Switch the SSH shell on/);
    await applyWithKeyboard();
    await eventually('SSH off applied', async () => (await textOf(status)) === APPLIED_PENDING);
    assert.equal((await terminalState(host)).enable_ssh, false);
    assert.equal(await sshSwitch.isChecked(), false);
    await keepChange();

    await sshSwitch.focus();
    await page.keyboard.press('Space');
    assert.equal(await portInput.isDisabled(), false);
    await applyWithKeyboard();
    await eventually(
        'SSH on applied',
        async () =>
            (await textOf(status)) === APPLIED_PENDING && (await sshSwitch.isChecked()));
    assert.equal((await terminalState(host)).enable_ssh, true);
    assert.equal(await dialog.isVisible(), false, 'no warning for the SSH switch');
    await keepChange();
  });

  await t.test('sets the hardware-accelerated cipher option', async () => {
    assert.equal(await cipherSwitch.isChecked(), false);
    await cipherSwitch.focus();
    await page.keyboard.press('Space');
    await applyWithKeyboard();
    await eventually(
        'the option applied',
        async () =>
            (await textOf(status)) === APPLIED_PENDING && (await cipherSwitch.isChecked()));
    assert.equal((await terminalState(host)).ssh_hw_acc_cipher_only, true);
    const config = fs.readFileSync(path.join(host.root, 'etc/ssh/sshd_config'), 'utf8');
    assert.match(config, /^\s*Ciphers\s/m);
    await keepChange();
  });

  await t.test('a change waits for its confirmation; "Undo now" restores it', async () => {
    const before = await terminalState(host);
    const port = await freePort();
    await checks.recordLiveRegions(page, ['#pending-announce', '#pending-result', '#terminal-status']);
    await portInput.fill(String(port));
    await applyWithKeyboard('apply');
    await pendingBar.waitFor({state: 'visible'});
    assert.match(await textOf(pendingBar), new RegExp(`Changed: SSH port ${port}\\.`));
    assert.match(await textOf(page.locator('#pending-countdown')),
                 /previous settings come back in \d+ s/);
    assert.match(await textOf(page.locator('#pending-hint')), /new SSH login in\s+another\s+terminal/);
    assert.equal(await applyButton.isDisabled(), true, 'no other change while one is pending');
    assert.equal(sshdPort(host), port);

    await eventually('the bar focused', async () => (await focusedId(page)) === 'pending-title');
    await tabTo(page, 'pending-undo');
    await page.keyboard.press('Enter');
    await pendingBar.waitFor({state: 'hidden'});
    assert.equal(await textOf(pendingResult), 'The previous settings were restored.');
    assert.equal(await focusedId(page), 'pending-result', 'the focus is on what happened');
    assert.equal((await checks.liveTexts(page, '#pending-announce')).length, 1, 'the time said once');
    assert.deepEqual(await checks.liveTexts(page, '#pending-result'),
                     ['The previous settings were restored.']);
    // The status no longer says the change is applied.
    assert.deepEqual(await checks.liveTexts(page, '#terminal-status'), ['Applying…', APPLIED_PENDING]);
    assert.equal(await textOf(status), '');
    await activityShows('Someone with the admin token undid the change and put the SSH port ' +
                        `back to ${before.ssh_port} (from ${port})`);
    await eventually(
        'the old port shown', async () => (await portInput.inputValue()) === String(before.ssh_port));
    assert.equal((await terminalState(host)).ssh_port, before.ssh_port);
    assert.equal(sshdPort(host), before.ssh_port);
    assert.equal(await applyButton.isDisabled(), false);
  });

  await t.test('an undo that fails is said so, never as done; the host\'s retry is', async () => {
    const before = await terminalState(host);
    const port = await freePort();
    await checks.recordLiveRegions(page, ['#pending-result']);
    await portInput.fill(String(port));
    await applyWithKeyboard('apply');
    await pendingBar.waitFor({state: 'visible'});
    const faults = path.join(host.root, 'etc/faults.conf');
    fs.writeFileSync(faults, 'OLIBServiceRestart:ssh-shell fail\n');
    try {
      await eventually('the bar focused', async () => (await focusedId(page)) === 'pending-title');
      await tabTo(page, 'pending-undo');
      await page.keyboard.press('Enter');
      await pendingBar.waitFor({state: 'hidden'});
      await eventually('the failure said', async () => /could not be restored/.test(await textOf(pendingResult)));
      assert.match(await textOf(pendingResult), /The host tries again by itself; no other change can be made meanwhile\.$/);
      assert.equal(await focusedId(page), 'pending-result', 'the focus is on what happened');
      assert.equal((await api(host, 'ORVA.Host', 1, 'pending')).last, 'undo failed');
      assert.equal(await applyButton.isDisabled(), true, 'no change while changes are stopped');
    } finally {
      fs.rmSync(faults, {force: true});
    }
    await eventually('the retry reported', async () => (await textOf(pendingResult)) ===
                                                        'The previous settings were restored.');
    const said = await checks.liveTexts(page, '#pending-result');
    assert.equal(said.length, 2, JSON.stringify(said));
    assert.match(said[0], /^The previous settings could not be restored/);
    assert.equal((await terminalState(host)).ssh_port, before.ssh_port);
    await activityShows('Someone with the admin token tried to undo the change: the previous ' +
                        'settings could not be restored');
    await eventually('the old port shown', async () => (await portInput.inputValue()) === String(before.ssh_port));
    assert.equal(await applyButton.isDisabled(), false);
  });

  await t.test('a reload during the window shows the change; expiry restores it', async () => {
    const before = await terminalState(host);
    await api(host, 'ORVA.Core.Terminal', 2, 'set',
              {enable_telnet: !before.enable_telnet, confirm_window: 5});
    await page.reload();
    await pendingBar.waitFor({state: 'visible'});
    assert.match(await textOf(pendingBar), new RegExp(`Telnet ${before.enable_telnet ? 'off' : 'on'}`));
    await page.screenshot({path: path.join(ARTIFACTS, 'pending-bar.png'), fullPage: true});
    await eventually(
        'the expiry reported',
        async () => /not confirmed in time: the previous settings were restored/.test(
            await visibleText(pendingResult)));
    assert.equal(await pendingBar.isVisible(), false);
    assert.equal((await terminalState(host)).enable_telnet, before.enable_telnet);
    await eventually(
        'the restored state shown',
        async () => (await telnetSwitch.isChecked()) === before.enable_telnet);
    await activityShows('The change was not confirmed in time: the host put Telnet back ' +
                        (before.enable_telnet ? 'on' : 'off'));
  });

  await t.test('apply and wait from the keyboard: the focus and the live regions say what happened',
               async () => {
    // The page asks for 90 s; this host allows a short window, which the
    // page's request is rewritten to (long enough for a busy machine to
    // answer the change and show the bar before it runs out).
    await page.route('**/api', async (route) => {
      const body = route.request().postDataJSON();
      if (body && body.method === 'set' && body.confirm_window) {
        await route.continue({postData: JSON.stringify({...body, confirm_window: 6})});
      } else {
        await route.continue();
      }
    });
    try {
      await checks.recordLiveRegions(page, ['#pending-announce', '#pending-result']);
      const before = await terminalState(host);
      await cipherSwitch.focus();
      await page.keyboard.press('Space');
      await applyWithKeyboard();
      await pendingBar.waitFor({state: 'visible'});
      await eventually('the bar focused', async () => (await focusedId(page)) === 'pending-title');
      await eventually(
          'the expiry reported',
          async () => /not confirmed in time/.test(await textOf(pendingResult)));
      assert.equal(await focusedId(page), 'pending-result', 'the focus is on what happened');
      const announced = await checks.liveTexts(page, '#pending-announce');
      assert.equal(announced.length, 1, `said once, not every second: ${announced}`);
      assert.match(announced[0], /^Confirm the new settings: the previous settings come back in [1-6] seconds unless you keep these\.$/);
      assert.equal(await textOf(page.locator('#pending-announce')), '', 'nothing left to say');
      assert.deepEqual(await checks.liveTexts(page, '#pending-result'), [
        'The new settings were not confirmed in time: the previous settings were restored.'
      ]);
      await eventually(
          'the restored state shown',
          async () => (await cipherSwitch.isChecked()) === before.ssh_hw_acc_cipher_only);
      const restored = before.ssh_hw_acc_cipher_only ? 'only hardware-accelerated SSH ciphers' :
                                                       'every SSH cipher';
      await activityShows(
          `The change was not confirmed in time: the host put the SSH ciphers back to ${restored}`);
    } finally {
      await page.unroute('**/api');
    }
  });

  await t.test('Refresh and Reload keep the focus while they load', async () => {
    for (const [name, id] of [['Refresh', 'events-refresh'], ['Reload activity', 'activity-refresh']]) {
      const button = page.getByRole('button', {name, exact: true});
      await button.focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');  // pressed again while loading: ignored
      assert.equal(await focusedId(page), id);
      await eventually(`${name} done`, async () => (await button.getAttribute('aria-disabled')) === 'false');
      assert.equal(await focusedId(page), id, `the focus stays on ${name}`);
    }
  });

  await t.test('the countdown is announced as the bar appears and at 60, 30 and 10 s only',
               async () => {
    // The page's clock, under the test's hand from here on (it runs on by
    // itself meanwhile); the host's 90 s window runs in real time.
    await page.clock.install();
    await page.reload();
    await eventually('the state after the reload', async () => (await portInput.inputValue()) !== '');
    await checks.recordLiveRegions(page, ['#pending-announce']);
    const port = await freePort();
    await portInput.fill(String(port));
    await applyWithKeyboard('apply');
    await pendingBar.waitFor({state: 'visible'});
    const said = () => checks.liveTexts(page, '#pending-announce');
    await eventually('the time said as the bar appears', async () => (await said()).length === 1);
    await page.clock.runFor(25000);
    assert.equal((await said()).length, 1, 'nothing said between the marks');
    for (const [run, left] of [[6000, 60], [30000, 30], [20000, 10]]) {
      await page.clock.runFor(run);
      await eventually(`${left} s announced`, async () => (await said()).includes(
          `${left} seconds left: the previous settings come back in ${left} seconds unless you keep these.`));
    }
    const all = await said();
    assert.equal(all.length, 4, `said at the start and at 60, 30 and 10 s only: ${JSON.stringify(all)}`);
    assert.match(all[0], /^Confirm the new settings: the previous settings come back in (89|90) seconds/);
    assert.match(await textOf(page.locator('#pending-countdown')), /come back in (9|10) s unless/);
    await page.emulateMedia({colorScheme: 'dark'});
    try {
      await assertAccessible(page, 'the pending bar in the dark scheme');
    } finally {
      await page.emulateMedia({colorScheme: 'light'});
    }
    await pendingTitleFocus();
    await keepChange();
    assert.equal((await terminalState(host)).ssh_port, port);
  });

  await t.test('every colour pair of both schemes meets its ratio', async (st) => {
    const lines = [];
    try {
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({colorScheme});
        for (const {pair, ratio, least} of await checks.paletteRatios(page)) {
          lines.push(`${colorScheme}: ${pair} ${ratio.toFixed(2)}:1 (at least ${least}:1)`);
          assert.ok(ratio >= least, lines[lines.length - 1]);
        }
      }
    } finally {
      await page.emulateMedia({colorScheme: 'light'});
      fs.writeFileSync(path.join(ARTIFACTS, 'contrast.txt'), `${lines.join('\n')}\n`);
      for (const line of lines) st.diagnostic(line);
    }
  });

  // Every switch's track and knob, checked or not, as computed.
  const switchLooks = () => page.evaluate(() => [...document.querySelectorAll('[role="switch"]')].map((e) => {
    const track = getComputedStyle(e);
    const knob = getComputedStyle(e, '::after');
    return {
      id: e.id, checked: e.checked, track: track.backgroundColor, border: track.borderColor,
      knob: knob.backgroundColor, knobAt: knob.transform,
    };
  }));

  await t.test('forced colours and the dark scheme show every switch state', async (st) => {
    // One switch off (not applied), so that both states are on the screen.
    const offSwitch = (await sshSwitch.isChecked()) && (await telnetSwitch.isChecked()) ?
        telnetSwitch : null;
    if (offSwitch) {
      await offSwitch.focus();
      await page.keyboard.press('Space');
    }
    try {
      for (const [media, name, file] of [
             [{forcedColors: 'active', colorScheme: 'light'}, 'forced colours', 'forced-colours.png'],
             [{forcedColors: 'active', colorScheme: 'dark'}, 'dark forced colours',
              'forced-colours-dark.png'],
             [{forcedColors: 'none', colorScheme: 'dark'}, 'the dark scheme', 'dark-scheme.png']]) {
        const forced = media.forcedColors === 'active';
        await page.emulateMedia(media);
        const looks = await switchLooks();
        const on = looks.filter((l) => l.checked);
        const off = looks.filter((l) => !l.checked);
        assert.ok(on.length > 0 && off.length > 0, JSON.stringify(looks));
        for (const group of [on, off]) {
          for (const l of group) assert.deepEqual(
              [l.track, l.knob, l.knobAt], [group[0].track, group[0].knob, group[0].knobAt], name);
        }
        assert.notEqual(on[0].track, off[0].track, `${name}: the track says on or off`);
        assert.notEqual(on[0].knobAt, off[0].knobAt, `${name}: the knob moves`);
        await page.evaluate(checks.installColourMath);
        const ratios = await page.evaluate(
            (pairs) => pairs.map(([a, b]) => {
              const {parse, ratio} = window.orvaColours;
              return ratio(parse(a), parse(b));
            }),
            [[on[0].knob, on[0].track], [off[0].knob, off[0].track]]);
        for (const r of ratios) assert.ok(r >= 3, `${name}: knob against track ${r.toFixed(2)}:1`);
        // The profile choices: the chosen one has its mark, the others none.
        const marks = await page.evaluate(() => [...document.querySelectorAll('#hardening-choices input')].map(
            (e) => [e.checked, getComputedStyle(e, '::before').transform]));
        const noMark = 'matrix(0, 0, 0, 0, 0, 0)';  // scale(0)
        assert.ok(marks.length > 0 && marks.every(([checked, transform]) => checked === (transform !== noMark)),
                  `${name}: a mark on the chosen profile only: ${JSON.stringify(marks)}`);
        if (forced) {
          const highlight = await page.evaluate(() => {
            const probe = document.createElement('div');
            probe.style.backgroundColor = 'Highlight';
            document.body.append(probe);
            const colour = getComputedStyle(probe).backgroundColor;
            probe.remove();
            return colour;
          });
          assert.equal(on[0].track, highlight, `${name}: a switch that is on is filled with Highlight`);
          assert.deepEqual(await checks.focusRingProblems(page), [], `focus rings in ${name}`);
        } else {
          assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), true);
          await assertAccessible(page, 'the dark scheme');
        }
        await page.screenshot({path: path.join(ARTIFACTS, file), fullPage: true});
        st.diagnostic(`${name}: ${path.join(ARTIFACTS, file)}`);
      }
    } finally {
      await page.emulateMedia({forcedColors: 'none', colorScheme: 'light'});
      if (offSwitch) await page.getByRole('button', {name: 'Discard changes'}).click();
    }
  });

  await t.test('a 32 px default font scales every text; 180 px wide needs no sideways scrolling',
               async () => {
    const cdp = await page.context().newCDPSession(page);
    const sizes = () => page.evaluate(() => Object.fromEntries(
        [['label', 'label[for="ssh-port"]'], ['button', '#apply'], ['hint', '#ssh-port-hint'],
         ['field', '#ssh-port'], ['time', '#activity-list time']]
            .map(([name, selector]) => [name, parseFloat(getComputedStyle(document.querySelector(selector)).fontSize)])));
    try {
      await cdp.send('Page.setFontSizes', {fontSizes: {standard: 32, fixed: 26}});
      await eventually('the larger font applied', async () => (await sizes()).label >= 32);
      const large = await sizes();
      for (const name of ['label', 'button', 'field', 'time']) {
        assert.ok(large[name] >= 32, `${name} at ${large[name]} px with a 32 px default`);
      }
      assert.ok(large.hint >= 30 && large.hint <= large.label, `hint at ${large.hint} px`);
      assert.ok((await checks.sidewaysOverflow(page)) <= 0, 'no sideways scrolling at 32 px');
      // The viewport only: a full-page screenshot resets the font sizes
      // before it draws.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({path: path.join(ARTIFACTS, 'font-32px.png')});
      assert.ok((await sizes()).label >= 32, 'still 32 px in the screenshot');
    } finally {
      await cdp.send('Page.setFontSizes', {fontSizes: {standard: 16, fixed: 13}});
      await cdp.detach();
    }
    await page.setViewportSize({width: 180, height: 800});
    try {
      const overflow = await checks.sidewaysOverflow(page);
      assert.ok(overflow <= 0, `no sideways scrolling at 180 px (overflow ${overflow} px): ${
          (await checks.pastTheRightEdge(page)).join('; ')}`);
      const widest = await page.evaluate(() => Math.max(
          ...[...document.querySelectorAll('time')].map((e) => e.getBoundingClientRect().right)));
      assert.ok(widest <= 180, `timestamps wrap inside 180 px (right edge ${widest})`);
      await page.screenshot({path: path.join(ARTIFACTS, 'terminal-panel-180.png'), fullPage: true});
    } finally {
      await page.setViewportSize({width: 1280, height: 900});
    }
  });

  await t.test('the panel is readable on a desktop and at 360 px', async () => {
    await page.setViewportSize({width: 1280, height: 900});
    await page.screenshot(
        {path: path.join(ARTIFACTS, 'terminal-panel-desktop.png'), fullPage: true});
    await page.setViewportSize({width: 360, height: 800});
    const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `no sideways scrolling at 360 px (overflow ${overflow} px)`);
    await page.screenshot({path: path.join(ARTIFACTS, 'terminal-panel-360.png'), fullPage: true});
    await page.setViewportSize({width: 1280, height: 900});
  });

  // Last: the cookie of this second host (same address, other port)
  // replaces the first host's session cookie in the browser.
  await t.test('an expired session returns to the login form', async () => {
    shortHost = await startHost({cipherSupport: false, extraArgs: ['--session-idle', '1']});
    await page.goto(shortHost.url);
    const tokenInput = page.getByLabel('Admin token');
    await tokenInput.waitFor({state: 'visible'});
    await assertAccessible(page, 'the login form');
    // The hint names the file this host keeps its token in.
    await eventually(
        'the token file named',
        async () => (await visibleText(page.locator('#token-hint'))).includes(
            `The token is also in ${fs.realpathSync(path.dirname(shortHost.tokenFile))}/admin.token.`));

    await tokenInput.fill('0'.repeat(64));
    await page.keyboard.press('Enter');
    await eventually(
        'the wrong token refused',
        async () =>
            (await visibleText(page.locator('#token-error'))) === 'The token is not correct.');
    assert.equal(await focusedId(page), 'token', 'the focus stays on the refused token');
    assert.equal(await tokenInput.getAttribute('aria-invalid'), 'true');
    assert.match(await tokenInput.getAttribute('aria-describedby'), /\btoken-error\b/);
    assert.equal(await tokenInput.inputValue(), '0'.repeat(64), 'kept for correction');
    await assertAccessible(page, 'a refused token');

    await tokenInput.fill(shortHost.token);
    await page.keyboard.press('Enter');
    await panelTitle.waitFor({state: 'visible'});
    await eventually('the state shown', async () => (await portInput.inputValue()) !== '');
    assert.equal(await cipherSwitch.isDisabled(), true, 'no cipher option without support');
    assert.match(
        await textOf(page.locator('#ssh-hw-acc-cipher-only-hint')),
        /Not available: .*no hardware-accelerated ciphers/);

    await sleep(2500);  // past the one-second idle limit
    await page.getByRole('button', {name: 'Refresh'}).click();
    await tokenInput.waitFor({state: 'visible'});
    assert.match(await textOf(page.locator('#login-message')), /session has expired/);
    assert.equal(await focusedId(page), 'login-message', 'the reason is read first');
    assert.equal(await panelTitle.isVisible(), false);
  });

  assert.deepEqual(browser.problems, [], 'no CSP violation and no script error');
});

// System accounts made for the test (unique names, removed afterwards) and
// a PAM service file of the test's own, without pam_unix's failure delay.
function makeAccounts() {
  const prefix = `orvat-${require('node:crypto').randomBytes(3).toString('hex')}`;
  const made = {users: [], groups: [], passwords: {}, prefix};
  made.pamDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orva-browser-pam-'));
  fs.writeFileSync(path.join(made.pamDir, 'orva-webapi-test'),
                   'auth required pam_unix.so nodelay\naccount required pam_unix.so\n');
  made.remove = () => {
    for (const user of made.users) {
      try { execFileSync('userdel', [user], {stdio: 'ignore'}); } catch (e) { /* gone */ }
    }
    for (const group of made.groups) {
      try { execFileSync('groupdel', [group], {stdio: 'ignore'}); } catch (e) { /* gone */ }
    }
    fs.rmSync(made.pamDir, {recursive: true, force: true});
  };
  made.group = (suffix) => {
    const name = `${prefix}-${suffix}`;
    made.groups.push(name);
    execFileSync('groupadd', [name]);
    return name;
  };
  made.user = (suffix, group) => {
    const name = `${prefix}-${suffix}`;
    const password = `pw-${require('node:crypto').randomBytes(9).toString('base64url')}`;
    made.users.push(name);
    execFileSync('useradd', ['--no-create-home', '--no-user-group', '--gid', 'nogroup',
                             '--shell', '/usr/sbin/nologin', name]);
    execFileSync('chpasswd', {input: `${name}:${password}\n`});
    execFileSync('usermod', ['-aG', group, name]);
    made.passwords[name] = password;
    return name;
  };
  return made;
}

test('accounts: login with a user name, a viewer\'s read-only panel and the activity',
     {skip: typeof process.getuid === 'function' && process.getuid() !== 0 ?
          'making system accounts needs root' : false},
     async (t) => {
  let accounts = null;
  let host = null;
  let browser = null;
  t.after(async () => {
    await closeBrowser(browser);
    await stopHost(host);
    if (accounts) accounts.remove();
  });
  accounts = makeAccounts();
  const adminGroup = accounts.group('admins');
  const viewerGroup = accounts.group('viewers');
  const admin = accounts.user('adm', adminGroup);
  const viewer = accounts.user('view', viewerGroup);
  host = await startHost({
    cipherSupport: true,
    extraArgs: ['--pam-config-dir', accounts.pamDir, '--pam-service', 'orva-webapi-test',
                '--admin-group', adminGroup, '--viewer-group', viewerGroup,
                '--test-only-refusal-minute', '1'],
  });
  browser = await openBrowser();
  const {page} = browser;
  const panelTitle = page.getByRole('heading', {name: 'Terminal', exact: true});
  const userInput = page.getByLabel('User name');
  const passwordInput = page.getByLabel('Password', {exact: true});
  const sshSwitch = page.getByRole('switch', {name: 'SSH shell'});
  const portInput = page.getByLabel('SSH port');
  const applyButton = page.locator('#terminal-form').getByRole('button', {name: 'Apply'});
  const activity = page.locator('#activity-list > li');

  async function logIn(user, password) {
    await userInput.waitFor({state: 'visible'});
    await userInput.fill(user);
    await passwordInput.fill(password);
    await page.keyboard.press('Enter');
  }

  await t.test('a wrong password is refused beside the form', async () => {
    await page.goto(host.url);
    await logIn(viewer, 'not-the-password');
    await eventually(
        'the refusal', async () => /not correct/.test(await visibleText(page.locator('#account-error'))));
    assert.equal(await panelTitle.isVisible(), false);
    assert.equal(await passwordInput.inputValue(), '', 'the password field is emptied');
  });

  await t.test('a viewer logs in with a user name and sees the settings read-only', async () => {
    await logIn(viewer, accounts.passwords[viewer]);
    await panelTitle.waitFor({state: 'visible'});
    assert.equal(await textOf(page.locator('#who-user')), viewer);
    assert.equal(await textOf(page.locator('#who-role')), 'Viewer');
    await eventually('the state shown', async () => (await portInput.inputValue()) === '22');
    assert.equal(await page.locator('#terminal-readonly').isVisible(), true);
    assert.equal(await sshSwitch.isDisabled(), true);
    assert.equal(await portInput.isDisabled(), true);
    // Buttons that only change settings are not shown faded: not at all.
    assert.equal(await applyButton.isVisible(), false);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('button:disabled')]
                                                   .filter((b) => b.getClientRects().length > 0)
                                                   .map((b) => b.id)),
                     [], 'no faded button for a viewer');
    // A user's SSH keys are not a viewer's to read.
    assert.equal(await page.locator('#authorized-keys').isVisible(), false);
    // Read-only, and read: every value at full contrast.
    await assertAccessible(page, 'a viewer\'s read-only panel');
    // Refused logins are written as their second (a minute, normally) ends.
    await eventually('the login in the activity', async () => {
      await page.getByRole('button', {name: 'Reload activity'}).click();
      const texts = await activity.allTextContents();
      return texts.some((text) => text.includes(`${viewer} logged in`)) &&
             texts.some((text) => text.includes(`Login of ${viewer} refused`));
    });
  });

  await t.test('a viewer sees a change wait for an administrator, without Keep or Undo', async () => {
    const before = await terminalState(host);
    await api(host, 'ORVA.Core.Terminal', 2, 'set',
              {enable_telnet: !before.enable_telnet, confirm_window: 30});
    try {
      await page.reload();
      await page.locator('#pending').waitFor({state: 'visible'});
      assert.equal(await textOf(page.locator('#pending-title')), 'New settings wait for an administrator');
      assert.match(await textOf(page.locator('#pending-countdown')),
                   /^The previous settings come back in \d+ s unless an administrator keeps them\.$/);
      assert.match(await textOf(page.locator('#pending-hint')), /An administrator who changed them/);
      await eventually('the time said', async () => (await textOf(page.locator('#pending-announce'))) !== '');
      assert.match(await textOf(page.locator('#pending-announce')),
                   /^New settings wait for an administrator: the previous settings come back in \d+ seconds unless an administrator keeps them\.$/);
      for (const name of ['Keep these settings', 'Undo now']) {
        assert.equal(await page.getByRole('button', {name}).isVisible(), false, name);
      }
      await assertAccessible(page, 'a viewer\'s pending bar');
    } finally {
      const pending = await api(host, 'ORVA.Host', 1, 'pending');
      if (pending.pending) await api(host, 'ORVA.Host', 1, 'revert', {id: pending.id});
    }
  });

  await t.test('the activity shows who changed what, before and after', async () => {
    const port = await freePort();
    await api(host, 'ORVA.Core.Terminal', 2, 'set', {ssh_port: port});
    await page.getByRole('button', {name: 'Reload activity'}).click();
    await eventually('the change in the activity', async () => {
      const texts = await activity.allTextContents();
      return texts.some(
          (text) => text.includes(`Someone with the admin token changed the SSH port from 22 to ${port}`));
    });
    await page.getByLabel('Show').selectOption('login');
    await page.locator('#activity-filter').getByRole('button', {name: 'Filter'}).click();
    await eventually('only logins', async () => {
      const texts = await activity.allTextContents();
      return texts.length === 1 && texts.every((text) => /logged in/.test(text));
    });
    await page.screenshot({path: path.join(ARTIFACTS, 'activity-viewer.png'), fullPage: true});
  });

  await t.test('an administrator logs in after the viewer logs out and may change', async () => {
    await page.getByRole('button', {name: 'Log out'}).click();
    await logIn(admin, accounts.passwords[admin]);
    await panelTitle.waitFor({state: 'visible'});
    assert.equal(await textOf(page.locator('#who-role')), 'Administrator');
    await eventually('the controls enabled', async () => !(await sshSwitch.isDisabled()));
    assert.equal(await page.locator('#terminal-readonly').isVisible(), false);
    assert.equal(await applyButton.isDisabled(), false);
  });

  await t.test('a session an administrator ends goes back to the login, saying so', async () => {
    const ended = await api(host, 'ORVA.Host', 1, 'end_sessions', {user: admin});
    assert.equal(ended.ended, 1);
    await page.getByRole('button', {name: 'Reload activity'}).click();
    await userInput.waitFor({state: 'visible'});
    assert.match(await textOf(page.locator('#login-message')), /was ended/);
  });

  await t.test('guessing is refused with the time to wait', async () => {
    let status = 0;
    for (let i = 0; i < 8 && status !== 429; ++i) {
      const answered = page.waitForResponse((r) => r.url().endsWith('/login'));
      await logIn(viewer, `wrong-${i}`);
      status = (await answered).status();
    }
    assert.equal(status, 429);
    await eventually('the wait shown', async () => /Too many failed attempts\. Wait \d+ seconds?, then try again\./.test(
        await visibleText(page.locator('#account-error'))));
    assert.equal(await panelTitle.isVisible(), false);
  });

  assert.deepEqual(browser.problems, [], 'no CSP violation and no script error');
});

test('the SSH panels: host keys, a hardening profile under the confirmation bar', async (t) => {
  let host = null;
  let browser = null;
  t.after(async () => {
    await closeBrowser(browser);
    await stopHost(host);
  });
  host = await startHost({cipherSupport: true});
  // As Debian ships sshd_config: the drop-ins included first; a host key of
  // the root's own.
  const ssh = path.join(host.root, 'etc/ssh');
  fs.mkdirSync(path.join(ssh, 'sshd_config.d'), {recursive: true});
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(ssh, 'ssh_host_ed25519_key')]);
  const config = fs.readFileSync(path.join(ssh, 'sshd_config'), 'utf8');
  fs.writeFileSync(path.join(ssh, 'sshd_config'),
                   `Include ${ssh}/sshd_config.d/*.conf\n${config}HostKey ${ssh}/ssh_host_ed25519_key\n`);
  const fingerprint = execFileSync('ssh-keygen', ['-lf', path.join(ssh, 'ssh_host_ed25519_key.pub')],
                                   {encoding: 'utf8'}).split(' ')[1];
  browser = await openBrowser();
  const {page} = browser;
  await page.goto(host.openUrl);
  await page.getByRole('heading', {name: 'Hardening'}).waitFor({state: 'visible'});

  await t.test('the host key with ssh-keygen\'s fingerprint and a known_hosts line', async () => {
    await eventually('the fingerprint', async () =>
      (await page.locator('#host-keys-list .fingerprint').allTextContents()).includes(fingerprint));
    const line = await textOf(page.locator('#host-keys-list .known-hosts'));
    assert.match(line, /^127\.0\.0\.1 ssh-ed25519 AAAA/);
  });

  await t.test('modern is chosen, kept in the bar, and every item passes', async () => {
    await eventually('the profiles', async () =>
      (await page.locator('#hardening-choices input[type="radio"]').count()) === 4);
    assert.equal(await page.getByRole('radio', {name: /^Off/}).isChecked(), true);
    await page.getByRole('radio', {name: /^Modern/}).check();
    await eventually('the items of modern', async () =>
      (await page.locator('#hardening-items tr').count()) === 8);
    await page.getByRole('button', {name: 'Use this profile'}).click();
    const bar = page.locator('#pending');
    await bar.waitFor({state: 'visible'});
    assert.match(await textOf(page.locator('#pending-what')), /SSH hardening profile "modern"/);
    await page.getByRole('button', {name: 'Keep these settings'}).click();
    await bar.waitFor({state: 'hidden'});
    await eventually('every item passing', async () => {
      const results = await page.locator('#hardening-items td:last-child').allTextContents();
      return results.length === 8 && results.every((r) => r === 'pass');
    });
    assert.match(fs.readFileSync(path.join(ssh, 'sshd_config.d/00-orva-policy.conf'), 'utf8'),
                 /^KexAlgorithms sntrup761x25519/m);
    await eventually('the activity in words', async () =>
      (await page.locator('#activity-list .activity-what').allTextContents()).some((text) =>
        /SSH hardening profile "modern"/.test(text)));
    await assertAccessible(page, 'the SSH panels');
    await page.screenshot({path: path.join(ARTIFACTS, 'hardening.png'), fullPage: true});
  });

  await t.test('after a port change the fingerprint to compare at the next login', async () => {
    const port = await freePort();
    await page.getByLabel('SSH port').fill(String(port));
    await page.locator('#apply').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor({state: 'visible'});
    await dialog.getByRole('button', {name: 'Apply'}).click();
    const bar = page.locator('#pending');
    await bar.waitFor({state: 'visible'});
    // Shown while the change waits: the login that confirms it needs it.
    await eventually('the new port in the host keys panel', async () =>
      (await textOf(page.locator('#host-keys-port'))) === String(port));
    assert.deepEqual(await page.locator('#host-keys-list .fingerprint').allTextContents(), [fingerprint]);
    assert.match(await textOf(page.locator('#host-keys-list .known-hosts')),
                 new RegExp(`^\\[127\\.0\\.0\\.1\\]:${port} ssh-ed25519 AAAA`));
    await page.getByRole('button', {name: 'Keep these settings'}).click();
    await bar.waitFor({state: 'hidden'});
  });

  await t.test('a profile that cannot take effect is refused with the reason', async () => {
    fs.writeFileSync(path.join(ssh, 'sshd_config'), `MaxAuthTries 6\n${fs.readFileSync(path.join(ssh, 'sshd_config'), 'utf8')}`);
    await page.getByRole('radio', {name: /^CIS/}).check();
    await page.getByRole('button', {name: 'Use this profile'}).click();
    await eventually('the refusal', async () =>
      /decides MaxAuthTries itself/.test(await textOf(page.locator('#hardening-message'))));
  });

  assert.deepEqual(browser.problems, [], 'no CSP violation and no script error');
});
