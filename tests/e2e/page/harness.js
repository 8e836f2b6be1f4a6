'use strict';
// Shared set-up of the page's browser tests: one headless Chromium per test file (the one on PATH),
// a fresh context per test, and checks that the page broke no policy rule and threw nothing.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before } = require('node:test');
const { startPageServer } = require('../../fixtures/page-server');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is missing: run `npm ci` in tests/ first', { cause: e });
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error(`none of ${names.join(', ')} found on PATH`);
}

async function launchBrowser() {
  const args = [
    '--headless=new',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ];
  // The sandbox stays on unless we run as root, where Chromium refuses it (this adds --no-sandbox).
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: findOnPath(['chromium', 'chromium-browser']),
    headless: true,
    args,
    chromiumSandbox: !root,
  });
}

// Opens the page in a new context. Options: agent (a FakeAgent to install as the page API), clock
// (a start time: the page's timers and Date become controlled), javaScriptEnabled, query (appended
// to the address), clipboard (false: the page's clipboard writes fail).
async function openPage(browser, server, { agent = null, clock = null, javaScriptEnabled = true, query = '', clipboard = true } = {}) {
  const context = await browser.newContext({ javaScriptEnabled });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(`policy: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Refused to ${e.effectiveDirective}: ${e.blockedURI} (${e.sample})`);
    });
  });
  if (!clipboard) {
    await page.addInitScript(() => {
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) },
      });
    });
  }
  if (agent) await agent.attach(page);
  if (clock !== null) {
    // The installed clock runs until it is paused; starting it a second early keeps the pause ahead
    // of it however long the round trip between the two takes.
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  await page.goto(server.url + query);
  return {
    page,
    problems,
    async close() {
      await context.close();
      assert.deepEqual(problems, [], 'the page broke a policy rule or threw');
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until probe() deep-equals expected (real time, independent of the page's clock).
async function eventually(probe, expected, { timeout = 10_000, message = '' } = {}) {
  const deadline = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = await probe();
    try {
      assert.deepEqual(actual, expected);
      return actual;
    } catch (e) {
      if (Date.now() > deadline) {
        e.message = `${message ? message + ': ' : ''}${e.message}`;
        throw e;
      }
    }
    await sleep(15);
  }
}

// Puts a known text and class on a status line, so that the next change to it can be seen.
function resetLine(page, id, text = '', cls = 'status') {
  return page.evaluate(([i, t, c]) => {
    const el = document.getElementById(i);
    el.textContent = t;
    el.className = c;
  }, [id, text, cls]);
}

// One browser and one page server for a whole test file; the returned object fills in before the tests.
function pageSuite(serverOptions) {
  const env = { browser: null, server: null };
  before(async () => {
    env.browser = await launchBrowser();
    env.server = await startPageServer(serverOptions);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Text and class of one element, the two things a status line is made of.
function line(page, id) {
  return page.evaluate((i) => {
    const el = document.getElementById(i);
    return { text: el.textContent, cls: el.className };
  }, id);
}

function visibleViews(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('section')].filter((s) => !s.classList.contains('hidden')).map((s) => s.id),
  );
}

function isHidden(page, id) {
  return page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
}

module.exports = { launchBrowser, openPage, pageSuite, eventually, line, resetLine, visibleViews, isHidden, sleep };
