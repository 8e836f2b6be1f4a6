'use strict';
// The page in a plain browser: no page API, the account flow talks to the backend over HTTP.
// The default API origin is a stub on an origin of its own (cross-origin, with CORS and a cookie);
// the page's own origin answers /api/ too, for the "?api=" override.

const assert = require('node:assert/strict');
const { after, before, beforeEach, describe, test } = require('node:test');
const { launchBrowser, openPage, eventually, line, resetLine, visibleViews } = require('./harness');
const { startPageServer } = require('../../fixtures/page-server');
const { BackendStub, startBackend } = require('../../fixtures/backend-stub');

const EMAIL = 'ayse@ornek.com';
const PASSWORD = 'dogru-sifre';
const WRONG = 'E-posta veya şifre hatalı.';

let browser;
let backend; // the default API origin
let local; // the page server's own /api/
let api;
let server;

before(async () => {
  browser = await launchBrowser();
  backend = new BackendStub();
  local = new BackendStub();
  api = await startBackend(backend);
  server = await startPageServer({ site: 'https://pelmor.example', api: api.origin, backend: local });
});

beforeEach(() => {
  for (const stub of [backend, local]) {
    stub.requests = [];
    stub.overrides = {};
    stub.issued = 0;
    stub.now = () => Date.now();
  }
});

after(async () => {
  await browser?.close();
  await api?.close();
  await server?.close();
});

async function loginPage(options = {}) {
  const s = await openPage(browser, server, options);
  await eventually(() => visibleViews(s.page), ['view-login']);
  return s;
}

async function signIn(page, email = EMAIL, password = PASSWORD) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#getBtn');
}

const buttonsDisabled = (page) =>
  page.evaluate(() => [document.getElementById('getBtn').disabled, document.getElementById('newBtn').disabled]);

describe('start-up without the page API', () => {
  test('shows the login view, links to the site and asks nothing of anyone', async () => {
    const s = await loginPage();
    const links = await s.page.evaluate(() =>
      ['signupLink', 'proLink'].map((id) => {
        const a = document.getElementById(id);
        return [a.getAttribute('href'), a.target, a.rel, a.textContent];
      }),
    );
    for (const link of links) assert.deepEqual(link, ['https://pelmor.example', '_blank', 'noopener noreferrer', 'pelmor.example']);
    assert.deepEqual(backend.requests, []);
    await s.close();
  });
});

describe('getting a code', () => {
  test('logs in, requests the code with the token and the cookie, and shows it', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    backend.on('code', () => gate.then(() => undefined));
    const s = await loginPage();
    const { page } = s;
    await signIn(page, `  ${EMAIL}  `);
    await eventually(() => line(page, 'loginStatus'), { text: 'Kod oluşturuluyor…', cls: 'status ' });
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    release();
    await eventually(() => visibleViews(page), ['view-code']);

    assert.deepEqual(await line(page, 'codeValue'), { text: '482-913', cls: 'big-value' });
    assert.deepEqual(await line(page, 'loginStatus'), { text: '', cls: 'status ' });
    assert.deepEqual(await line(page, 'codeStatus'), { text: '', cls: 'status ' });
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    assert.match((await line(page, 'countdown')).text, /^Geçerlilik: [45]:\d\d$/);

    const [login, code] = backend.requests;
    assert.equal(backend.requests.length, 2);
    assert.equal(login.path, '/api/auth/login');
    assert.equal(login.headers['content-type'], 'application/json');
    assert.equal(login.headers.authorization, undefined);
    assert.deepEqual(login.body, { email: EMAIL, password: PASSWORD }, 'trimmed e-mail, no "remember" in the body');
    assert.equal(code.path, '/api/quick-support/code');
    assert.equal(code.raw, '{}');
    assert.equal(code.headers['content-type'], 'application/json');
    assert.match(code.headers.authorization, /^Bearer [0-9a-f]{24}$/);
    assert.ok(backend.tokens.has(code.headers.authorization.slice(7)));
    assert.match(code.headers.cookie || '', /pelmor_sid=s-/, 'cookies go along to the other origin');
    await s.close();
  });

  test('the e-mail and password are both required', async () => {
    const s = await loginPage();
    const { page } = s;
    for (const [email, password] of [
      ['', PASSWORD],
      ['   ', PASSWORD],
      [EMAIL, ''],
      ['', ''],
    ]) {
      await resetLine(page, 'loginStatus');
      await signIn(page, email, password);
      await eventually(() => line(page, 'loginStatus'), { text: 'E-posta ve şifre gerekli.', cls: 'status err' });
    }
    assert.deepEqual(backend.requests, []);
    await s.close();
  });

  test('Enter in the e-mail moves on, Enter in the password sends; the toggle names its state', async () => {
    const s = await loginPage();
    const { page } = s;
    await page.fill('#email', EMAIL);
    await page.press('#email', 'Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
    const toggle = () => page.evaluate(() => [document.getElementById('password').type, document.getElementById('pwToggle').textContent]);
    assert.deepEqual(await toggle(), ['password', 'Göster']);
    await page.click('#pwToggle');
    assert.deepEqual(await toggle(), ['text', 'Gizle']);
    await page.click('#pwToggle');
    assert.deepEqual(await toggle(), ['password', 'Göster']);
    await page.fill('#password', PASSWORD);
    await page.press('#password', 'Enter');
    await eventually(() => visibleViews(page), ['view-code']);
    await s.close();
  });

  test('a corrected entry is used after a failed login, without reloading', async () => {
    const s = await loginPage();
    const { page } = s;
    await signIn(page, EMAIL, 'yanlis');
    await eventually(() => line(page, 'loginStatus'), { text: WRONG, cls: 'status err' });
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    await page.fill('#password', PASSWORD);
    await page.click('#getBtn');
    await eventually(() => visibleViews(page), ['view-code']);
    assert.deepEqual(
      backend.requests.filter((r) => r.path === '/api/auth/login').map((r) => r.body.password),
      ['yanlis', PASSWORD],
    );
    await s.close();
  });

  test('after a failed code request the next attempt reads the inputs again', async () => {
    backend.users['ikinci@ornek.com'] = 'baska-sifre';
    backend.on('code', (req) =>
      req.headers.authorization && backend.requests.filter((r) => r.path === '/api/auth/login').at(-1).body.email === EMAIL
        ? { status: 404, json: { success: false, error: { code: 'NO_DEVICE', message: 'no paired device available' } } }
        : undefined,
    );
    const s = await loginPage();
    const { page } = s;
    await signIn(page);
    await eventually(() => line(page, 'loginStatus'), {
      text: 'Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin.',
      cls: 'status err',
    });
    await signIn(page, 'ikinci@ornek.com', 'baska-sifre');
    await eventually(() => visibleViews(page), ['view-code']);
    await s.close();
  });

  test('failure replies become the friendly texts', async () => {
    const notJson = (status) => () => ({ status, text: '<html><body>nope</body></html>', type: 'text/html' });
    const cases = [
      ['wrong password (JSON 401)', {}, 'yanlis', WRONG],
      ['401 without JSON', { login: notJson(401) }, PASSWORD, WRONG],
      ['500 without JSON', { login: notJson(500) }, PASSWORD, 'Hata: HTTP 500'],
      ['a reply with its own message', { login: () => ({ status: 423, json: { message: 'ACCOUNT_LOCKED' } }) }, PASSWORD,
        'Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin.'],
      ['the error member wins over the own message',
        { login: () => ({ status: 409, json: { message: 'x', error: { message: 'multiple devices' } } }) }, PASSWORD,
        'Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin.'],
      ['an empty error message falls back to the status',
        { login: () => ({ status: 418, json: { error: { message: '' } } }) }, PASSWORD, 'Hata: HTTP 418'],
      ['login without a token', { login: () => ({ status: 200, json: { success: true, data: { accessToken: '' } } }) }, PASSWORD,
        'Hata: Sunucu yanıtı beklenmedik.'],
      ['login reply that is not JSON', { login: () => ({ status: 200, text: 'ok' }) }, PASSWORD, 'Hata: Sunucu yanıtı beklenmedik.'],
      ['code refused', { code: () => ({ status: 401, json: { success: false, error: { message: 'Unauthorized' } } }) }, PASSWORD, WRONG],
    ];
    const s = await loginPage();
    const { page } = s;
    for (const [name, overrides, password, shown] of cases) {
      backend.overrides = overrides;
      await resetLine(page, 'loginStatus');
      await signIn(page, EMAIL, password);
      await eventually(() => line(page, 'loginStatus'), { text: shown, cls: 'status err' }, { message: name });
      assert.deepEqual(await visibleViews(page), ['view-login'], name);
      assert.deepEqual(await buttonsDisabled(page), [false, false], name);
    }
    await s.close();
  });

  test('a reply without the envelope is used whole', async () => {
    backend.on('login', () => ({ status: 200, json: { accessToken: 'bare-token' } }));
    backend.tokens.add('bare-token');
    backend.on('code', () => ({ status: 201, json: { code: '777 888', expiresAt: '' } }));
    const s = await loginPage();
    await signIn(s.page);
    await eventually(() => visibleViews(s.page), ['view-code']);
    assert.deepEqual(await line(s.page, 'codeValue'), { text: '777-888', cls: 'big-value' });
    assert.deepEqual(await line(s.page, 'countdown'), { text: '', cls: 'countdown' });
    assert.equal(backend.requests[1].headers.authorization, 'Bearer bare-token');
    await s.close();
  });

  test('an unreachable backend reads as a network failure', async () => {
    const closed = new BackendStub();
    const gone = await startBackend(closed);
    await gone.close();
    const offline = await startPageServer({ api: gone.origin });
    try {
      const s = await openPage(browser, offline);
      await eventually(() => visibleViews(s.page), ['view-login']);
      await signIn(s.page);
      await eventually(() => line(s.page, 'loginStatus'), {
        text: 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Failed to fetch]',
        cls: 'status err',
      });
      await s.close();
    } finally {
      await offline.close();
    }
  });
});

describe('choosing the API origin', () => {
  test('"?api=" names the origin, trailing "/" removed; an empty value keeps the default', async () => {
    const cases = [
      [`?api=${encodeURIComponent(server.origin + '/')}`, local, backend],
      [`?api=${server.origin}///`, local, backend],
      [`?api=${server.origin}`, local, backend],
      ['?api=', backend, local],
      ['?other=1', backend, local],
    ];
    for (const [query, used, unused] of cases) {
      backend.requests = [];
      local.requests = [];
      const s = await loginPage({ query });
      await signIn(s.page);
      await eventually(() => visibleViews(s.page), ['view-code'], { message: query });
      assert.deepEqual(used.requests.map((r) => r.path), ['/api/auth/login', '/api/quick-support/code'], query);
      assert.deepEqual(unused.requests, [], query);
      await s.close();
    }
  });
});

describe('the code view', () => {
  test('copy, a new code with the stored pair, and logging out', async () => {
    const s = await loginPage();
    const { page } = s;
    await signIn(page);
    await eventually(() => visibleViews(page), ['view-code']);

    await page.click('#copyBtn');
    await eventually(() => line(page, 'codeStatus'), { text: 'Kod kopyalandı.', cls: 'status ok' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '482913');

    // The stored pair is used, not what the (hidden) inputs hold now.
    let release;
    const gate = new Promise((r) => (release = r));
    backend.on('code', () => gate.then(() => undefined));
    await page.evaluate(() => {
      document.getElementById('email').value = 'baskasi@ornek.com';
    });
    await page.click('#newBtn');
    await eventually(() => line(page, 'codeStatus'), { text: 'Kod oluşturuluyor…', cls: 'status ' });
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    release();
    await eventually(() => line(page, 'codeValue'), { text: '105-377', cls: 'big-value' });
    assert.deepEqual(await line(page, 'codeStatus'), { text: '', cls: 'status ' });
    assert.equal(backend.requests.filter((r) => r.path === '/api/auth/login').at(-1).body.email, EMAIL);

    // A failure from the code view is shown there and the view stays.
    backend.on('code', () => ({ status: 502, text: 'bad gateway' }));
    await page.click('#newBtn');
    await eventually(() => line(page, 'codeStatus'), { text: 'Hata: HTTP 502', cls: 'status err' });
    assert.deepEqual(await visibleViews(page), ['view-code']);

    await page.click('#logoutBtn');
    assert.deepEqual(await visibleViews(page), ['view-login']);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.inputValue('#email'), 'baskasi@ornek.com');
    assert.deepEqual(await page.evaluate(() => [creds.email, creds.password]), ['', '']);
    await s.close();
  });

  test('a failing clipboard says so', async () => {
    const s = await loginPage({ clipboard: false });
    await signIn(s.page);
    await eventually(() => visibleViews(s.page), ['view-code']);
    await s.page.click('#copyBtn');
    await eventually(() => line(s.page, 'codeStatus'), { text: 'Kopyalanamadı — kodu elle yazın.', cls: 'status err' });
    await s.close();
  });
});

describe('the countdown', () => {
  const P = Date.parse('2025-03-01T12:00:00Z');
  const expiring = (ms) => () => ({ status: 200, json: { success: true, data: { code: '246810', expiresAt: new Date(P + ms).toISOString() } } });
  const countdown = (page) => line(page, 'countdown');

  test('61 s is normal, 60 s warns, 0 s has expired and stops', async () => {
    backend.on('code', expiring(61_000));
    const s = await loginPage({ clock: P });
    const { page } = s;
    await signIn(page);
    await eventually(() => visibleViews(page), ['view-code']);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 1:01', cls: 'countdown' });
    await page.clock.runFor(1000);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 1:00', cls: 'countdown warn' });
    await page.clock.runFor(50_000);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 0:10', cls: 'countdown warn' });
    await page.clock.runFor(9000);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 0:01', cls: 'countdown warn' });
    await page.clock.runFor(1000);
    assert.deepEqual(await countdown(page), { text: 'Süresi doldu — yeni kod alın.', cls: 'countdown warn' });
    assert.equal(await page.evaluate(() => countdownTimer), null, 'the countdown stopped');

    // A new code starts a fresh countdown; one without an expiry clears it.
    backend.on('code', expiring(61_000 + 125_000));
    await page.click('#newBtn');
    await eventually(() => countdown(page), { text: 'Geçerlilik: 2:05', cls: 'countdown' });
    await page.clock.runFor(2000);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 2:03', cls: 'countdown' });
    backend.on('code', () => ({ status: 200, json: { success: true, data: { code: '135791' } } }));
    await page.click('#newBtn');
    await eventually(() => line(page, 'codeValue'), { text: '135-791', cls: 'big-value' });
    await page.clock.runFor(5000);
    assert.deepEqual(await countdown(page), { text: '', cls: 'countdown' });

    // Logging out stops a running countdown (68 s of the page's time have passed by now).
    backend.on('code', expiring(68_000 + 600_000));
    await page.click('#newBtn');
    await eventually(() => countdown(page), { text: 'Geçerlilik: 10:00', cls: 'countdown' });
    await page.click('#logoutBtn');
    await page.clock.runFor(3000);
    assert.deepEqual(await countdown(page), { text: 'Geçerlilik: 10:00', cls: 'countdown' });
    assert.equal(await page.evaluate(() => countdownTimer), null);
    await s.close();
  });

  test('a code that arrives already expired shows so at once', async () => {
    for (const ms of [0, -5000]) {
      backend.on('code', expiring(ms));
      const s = await loginPage({ clock: P });
      await signIn(s.page);
      await eventually(() => visibleViews(s.page), ['view-code']);
      assert.deepEqual(await countdown(s.page), { text: 'Süresi doldu — yeni kod alın.', cls: 'countdown warn' }, `${ms}`);
      await s.close();
    }
  });
});
