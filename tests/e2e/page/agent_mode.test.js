'use strict';
// The page inside the agent: the global page API is there, served with the page's real policy.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { openPage, pageSuite, eventually, line, resetLine, visibleViews, isHidden } = require('./harness');
const { FakeAgent, fail, NOT_PAIRED } = require('../../fixtures/fake-agent');

const T0 = Date.parse('2025-03-01T10:00:00Z');
const PAGE_COMMANDS = ['ensure_enrolled', 'poll_pending_consent', 'respond_consent', 'set_unattended_password', 'open_viewer'];
const SEND_FAILURE = 'http error: error sending request for url (https://api.pelmor.example/api/devices/enroll)';
const UNREACHABLE = `Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [${SEND_FAILURE}]`;
const NOT_PAIRED_SHOWN = 'Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin.';

const env = pageSuite({ site: 'https://pelmor.example', api: 'https://api.pelmor.example' });

// Opens the page with the given agent under a paused clock and waits for the ID view.
async function boot(agent, options = {}) {
  const session = await openPage(env.browser, env.server, { agent, clock: T0, ...options });
  await eventually(() => visibleViews(session.page), ['view-id'], { message: 'ID view after enrolment' });
  return session;
}

async function finish(session, agent) {
  for (const { cmd } of agent.calls) assert.ok(PAGE_COMMANDS.includes(cmd), `the page called ${cmd}`);
  await session.close();
}

describe('start-up inside the agent', () => {
  test('enrolment shows the loading view, then the formatted ID, and starts the consent poll at once', async () => {
    const agent = new FakeAgent({ pelmorId: '987654321' });
    const enrol = agent.hold('ensure_enrolled');
    const s = await openPage(env.browser, env.server, { agent, clock: T0 });
    const { page } = s;
    await eventually(() => visibleViews(page), ['view-loading']);
    await eventually(() => enrol.calls.length, 1);
    assert.deepEqual(enrol.calls[0].args, {});
    assert.deepEqual(agent.callsOf('poll_pending_consent'), [], 'no poll before enrolment answered');

    enrol.calls[0].answer({ deviceId: 'dev-1', pelmorId: '987654321' });
    await eventually(() => visibleViews(page), ['view-id']);
    assert.deepEqual(await line(page, 'pelmorIdValue'), { text: '987 654 321', cls: 'big-value' });
    assert.deepEqual(await line(page, 'idStatus'), { text: '', cls: 'status ' });
    await eventually(() => agent.callsOf('poll_pending_consent').length, 1, { message: 'immediate first poll' });
    assert.deepEqual(agent.calls.map((c) => c.cmd), ['ensure_enrolled', 'poll_pending_consent']);
    await finish(s, agent);
  });

  test('the identifier from enrolment is shown grouped only when it has nine digits', async () => {
    const cases = [
      ['123456789', '123 456 789'],
      [123456789, '123 456 789'],
      ['123-456-789', '123 456 789'],
      ['12345678', '12345678'],
      ['1234567890', '1234567890'],
      ['', '—'],
      [undefined, '—'],
      [null, '—'],
    ];
    for (const [given, shown] of cases) {
      const agent = new FakeAgent();
      agent.on('ensure_enrolled', () => (given === undefined ? { deviceId: 'd' } : { deviceId: 'd', pelmorId: given }));
      const s = await boot(agent);
      assert.equal((await line(s.page, 'pelmorIdValue')).text, shown, `pelmorId ${JSON.stringify(given)}`);
      await finish(s, agent);
    }
  });

  test('failed enrolment keeps the placeholder, shows the friendly text and polls nothing; the other cards work', async () => {
    const agent = new FakeAgent();
    agent.on('ensure_enrolled', () => fail(SEND_FAILURE));
    const s = await boot(agent);
    const { page } = s;
    assert.deepEqual(await line(page, 'pelmorIdValue'), { text: '— — —', cls: 'big-value' });
    assert.deepEqual(await line(page, 'idStatus'), { text: UNREACHABLE, cls: 'status err' });

    await page.clock.runFor(10_000);
    assert.deepEqual(agent.callsOf('poll_pending_consent'), [], 'no consent poll after a failed enrolment');
    assert.equal(agent.callsOf('ensure_enrolled').length, 1, 'enrolment is not retried');

    await page.fill('#remoteId', '111 222 333');
    await page.click('#connectBtn');
    await eventually(() => agent.viewers, ['111222333']);

    // The agent has no device yet: the not-paired text reads as "no ... device".
    await page.fill('#unattendedPw', 'geheim');
    await page.click('#saveUpwBtn');
    await eventually(() => line(page, 'upwStatus'), { text: NOT_PAIRED_SHOWN, cls: 'status err' });

    // Copying before a successful enrolment copies an empty text.
    await page.evaluate(() => navigator.clipboard.writeText('left over'));
    await page.click('#copyIdBtn');
    await eventually(() => line(page, 'idStatus'), { text: 'Kopyalandı.', cls: 'status ok' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '');
    assert.deepEqual(await line(page, 'pelmorIdValue'), { text: '— — —', cls: 'big-value' });
    await finish(s, agent);
  });
});

describe('the ID card', () => {
  test('copy writes the identifier as received, or reports that it could not', async () => {
    for (const [clipboard, shown] of [
      [true, { text: 'Kopyalandı.', cls: 'status ok' }],
      [false, { text: 'Kopyalanamadı.', cls: 'status err' }],
    ]) {
      const agent = new FakeAgent({ pelmorId: '555666777' });
      const s = await boot(agent, { clipboard });
      await s.page.click('#copyIdBtn');
      await eventually(() => line(s.page, 'idStatus'), shown);
      if (clipboard) assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), '555666777');
      await finish(s, agent);
    }
  });

  test('one click selects the whole identifier', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    await s.page.click('#pelmorIdValue');
    assert.equal(await s.page.evaluate(() => window.getSelection().toString()), '123 456 789');
    await finish(s, agent);
  });
});

describe('connecting to another computer', () => {
  test('only nine digits, whatever the separators, open the viewer; the input keeps its value', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    const { page } = s;
    const cases = [
      ['123456789', '123456789'],
      ['123 456 789', '123456789'],
      ['123-456-789', '123456789'],
      [' 12.34.56 789 ', '123456789'],
      ['ID: 987/654/321', '987654321'],
      ['12345678', null],
      ['1234567890', null],
      ['12 345 678', null],
      ['', null],
      ['abcdefghi', null],
    ];
    for (const [typed, opened] of cases) {
      const before = agent.viewers.length;
      await resetLine(page, 'connectStatus', 'önceki', 'status err');
      await page.fill('#remoteId', typed);
      await page.click('#connectBtn');
      if (opened) {
        await eventually(() => agent.viewers.slice(before), [opened], { message: typed });
        assert.deepEqual(await line(page, 'connectStatus'), { text: '', cls: 'status ' }, typed);
      } else {
        await eventually(() => line(page, 'connectStatus'), { text: 'ID 9 haneli olmalı.', cls: 'status err' }, { message: typed });
        assert.equal(agent.viewers.length, before, `no viewer for ${JSON.stringify(typed)}`);
      }
      assert.equal(await page.inputValue('#remoteId'), typed);
    }
    assert.deepEqual(agent.callsOf('open_viewer').at(-1), { pelmorId: '987654321' });
    await finish(s, agent);
  });

  test('two clicks make two viewer requests; a failure shows its friendly text', async () => {
    const agent = new FakeAgent();
    const held = agent.hold('open_viewer');
    const s = await boot(agent);
    const { page } = s;
    await page.fill('#remoteId', '123 456 789');
    await page.click('#connectBtn');
    await page.click('#connectBtn');
    await eventually(() => held.calls.length, 2);
    held.calls[0].answer(null);
    held.calls[1].answer(fail('could not open viewer: a window labelled viewer already exists'));
    await eventually(() => line(page, 'connectStatus'), {
      text: 'Hata: could not open viewer: a window labelled viewer already exists',
      cls: 'status err',
    });
    assert.equal(await page.inputValue('#remoteId'), '123 456 789');
    await finish(s, agent);
  });
});

describe('friendly failure texts', () => {
  // Each failure travels the real path: the agent rejects open_viewer, the page shows the result.
  const cases = [
    ['INVALID_CREDENTIALS', 'E-posta veya şifre hatalı.'],
    ['backend rejected request (401): require_repair', 'E-posta veya şifre hatalı.'],
    ['unauthorized', 'E-posta veya şifre hatalı.'],
    ['BAD_CREDENTIALS', 'E-posta veya şifre hatalı.'],
    ['Şifre hatalı', 'E-posta veya şifre hatalı.'],
    ['backend rejected request (401): network down', 'E-posta veya şifre hatalı.'],
    [NOT_PAIRED, NOT_PAIRED_SHOWN],
    ['no paired device', NOT_PAIRED_SHOWN],
    ['NO PAIRED DEVICE AVAILABLE', NOT_PAIRED_SHOWN],
    ['backend rejected request (404): paired device available? none', NOT_PAIRED_SHOWN],
    ['none of your devices; timeout', NOT_PAIRED_SHOWN],
    ['backend rejected request (409): Multiple devices', 'Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin.'],
    ['backend rejected request (423): ACCOUNT_LOCKED', 'Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin.'],
    ['çok fazla başarısız deneme', 'Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin.'],
    ['account_locked after a timeout', 'Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin.'],
    [SEND_FAILURE, UNREACHABLE],
    ['Network changed', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Network changed]'],
    ['Failed to fetch', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Failed to fetch]'],
    ['operation TIMEOUT', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [operation TIMEOUT]'],
    ['Could not connect to server', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Could not connect to server]'],
    ['DNS resolution failed', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [DNS resolution failed]'],
    ['curl: Timeout was reached', 'Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [curl: Timeout was reached]'],
    ['json error: expected value at line 1 column 1', 'Hata: json error: expected value at line 1 column 1'],
    ['internal: ', 'Hata: internal: '],
    ['', 'Hata: bilinmeyen'],
  ];

  test('each pattern, in order, through a failing command', async () => {
    const agent = new FakeAgent();
    let next = '';
    agent.on('open_viewer', () => fail(next));
    const s = await boot(agent);
    const { page } = s;
    await page.fill('#remoteId', '123456789');
    for (const [text, shown] of cases) {
      await resetLine(page, 'connectStatus');
      next = text;
      await page.click('#connectBtn');
      await eventually(() => line(page, 'connectStatus'), { text: shown, cls: 'status err' }, { message: JSON.stringify(text) });
    }
    await finish(s, agent);
  });

  test('a rejection carrying a message is read by its message; raw values by their text form', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    const { page } = s;
    const direct = await page.evaluate(() => [
      friendlyError(null),
      friendlyError(undefined),
      friendlyError(401),
      failureText(new Error('no paired device')),
      failureText('plain'),
      failureText(null),
    ]);
    assert.deepEqual(direct, ['Hata: bilinmeyen', 'Hata: bilinmeyen', 'E-posta veya şifre hatalı.', 'no paired device', 'plain', null]);

    agent.on('open_viewer', () => fail('multiple devices', { asError: true }));
    await page.fill('#remoteId', '123456789');
    await page.click('#connectBtn');
    await eventually(() => line(page, 'connectStatus'), {
      text: 'Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin.',
      cls: 'status err',
    });
    await finish(s, agent);
  });

  test('formatId and formatCode', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    const cases = [
      ['formatId', '123456789', '123 456 789'],
      ['formatId', '123 456 789', '123 456 789'],
      ['formatId', 'a1b2c3d4e5f6g7h8i9', '123 456 789'],
      ['formatId', 987654321, '987 654 321'],
      ['formatId', '12345678', '12345678'],
      ['formatId', '1234567890', '1234567890'],
      ['formatId', 'abc', 'abc'],
      ['formatId', '', '—'],
      ['formatId', null, '—'],
      ['formatId', undefined, '—'],
      ['formatCode', '482913', '482-913'],
      ['formatCode', '482 913', '482-913'],
      ['formatCode', 482913, '482-913'],
      ['formatCode', '48291', '48291'],
      ['formatCode', '4829130', '4829130'],
      ['formatCode', 'kod', 'kod'],
      ['formatCode', '', '—'],
      ['formatCode', null, '—'],
    ];
    const got = await s.page.evaluate((list) => list.map(([fn, raw]) => (fn === 'formatId' ? formatId(raw) : formatCode(raw))), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
    await finish(s, agent);
  });
});

describe('unattended-access password', () => {
  test('trimmed text is sent; blank sends null; the input keeps its value', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    const { page } = s;
    const cases = [
      ['  s3cret pass  ', 's3cret pass', 'Kalıcı erişim şifresi kaydedildi.'],
      ['   ', null, 'Şifre kaldırıldı (onaylı mod).'],
      ['', null, 'Şifre kaldırıldı (onaylı mod).'],
      ['x', 'x', 'Kalıcı erişim şifresi kaydedildi.'],
    ];
    for (const [typed, sent, shown] of cases) {
      const before = agent.callsOf('set_unattended_password').length;
      await resetLine(page, 'upwStatus');
      await page.fill('#unattendedPw', typed);
      await page.click('#saveUpwBtn');
      await eventually(() => line(page, 'upwStatus'), { text: shown, cls: 'status ok' }, { message: JSON.stringify(typed) });
      assert.deepEqual(agent.callsOf('set_unattended_password').slice(before), [{ password: sent }]);
      assert.equal(await page.inputValue('#unattendedPw'), typed);
    }
    await finish(s, agent);
  });

  test('a backend rejection with status 401 reads as wrong credentials', async () => {
    const agent = new FakeAgent();
    agent.on('set_unattended_password', () => fail('backend rejected request (401): device certificate not accepted'));
    const s = await boot(agent);
    await s.page.fill('#unattendedPw', 'geheim');
    await s.page.click('#saveUpwBtn');
    await eventually(() => line(s.page, 'upwStatus'), { text: 'E-posta veya şifre hatalı.', cls: 'status err' });
    await finish(s, agent);
  });

  test('the toggle shows and hides the password; its label stays', async () => {
    const agent = new FakeAgent();
    const s = await boot(agent);
    const state = () => s.page.evaluate(() => [document.getElementById('unattendedPw').type, document.getElementById('upwToggle').textContent]);
    assert.deepEqual(await state(), ['password', 'Göster']);
    await s.page.click('#upwToggle');
    assert.deepEqual(await state(), ['text', 'Göster']);
    await s.page.click('#upwToggle');
    assert.deepEqual(await state(), ['password', 'Göster']);
    await finish(s, agent);
  });
});

describe('connection requests', () => {
  test('polls every 3 s; two pending requests are answered first one first', async () => {
    const agent = new FakeAgent();
    agent.pending = [
      { sessionId: 'sess-A', createdAt: '2025-03-01T09:59:00Z' },
      { sessionId: 'sess-B', createdAt: '2025-03-01T09:59:30Z' },
    ];
    const s = await boot(agent);
    const { page } = s;
    await eventually(() => isHidden(page, 'consentBox'), false);
    assert.equal(agent.callsOf('poll_pending_consent').length, 1);

    await page.clock.runFor(3000);
    await eventually(() => agent.callsOf('poll_pending_consent').length, 2);
    await page.clock.runFor(6000);
    await eventually(() => agent.callsOf('poll_pending_consent').length, 4);

    await page.click('#consentAllow');
    await eventually(() => line(page, 'consentStatus'), { text: 'Bağlantıya izin verildi.', cls: 'status ok' });
    assert.equal(await isHidden(page, 'consentBox'), true);
    assert.deepEqual(agent.answers, [{ sessionId: 'sess-A', accept: true }]);

    // The next poll brings the second request, with the last answer's text still under the buttons.
    await page.clock.runFor(3000);
    await eventually(() => isHidden(page, 'consentBox'), false);
    assert.equal((await line(page, 'consentStatus')).text, 'Bağlantıya izin verildi.');
    await page.click('#consentDeny');
    await eventually(() => line(page, 'consentStatus'), { text: 'Bağlantı reddedildi.', cls: 'status ' });
    assert.equal(await isHidden(page, 'consentBox'), true);
    assert.deepEqual(agent.answers.at(-1), { sessionId: 'sess-B', accept: false });

    // Nothing left: the poll hides the box and clears the id, so an answer does nothing.
    await page.clock.runFor(3000);
    await eventually(() => agent.callsOf('poll_pending_consent').length, 6);
    await page.evaluate(() => document.getElementById('consentAllow').click());
    await page.evaluate(() => document.getElementById('consentDeny').click());
    assert.equal(await page.evaluate(() => currentConsentId), '');
    assert.equal(agent.callsOf('respond_consent').length, 2);
    await finish(s, agent);
  });

  test('an answer that is still listed shows the box again at the next poll', async () => {
    const agent = new FakeAgent();
    agent.pending = [{ sessionId: 'sess-A', createdAt: 'x' }];
    agent.on('respond_consent', () => null); // the backend keeps listing it
    const s = await boot(agent);
    const { page } = s;
    await eventually(() => isHidden(page, 'consentBox'), false);
    await page.click('#consentAllow');
    await eventually(() => isHidden(page, 'consentBox'), true);
    await page.clock.runFor(3000);
    await eventually(() => isHidden(page, 'consentBox'), false);
    await page.click('#consentAllow');
    await eventually(() => agent.callsOf('respond_consent'), [
      { sessionId: 'sess-A', accept: true },
      { sessionId: 'sess-A', accept: true },
    ]);
    await finish(s, agent);
  });

  test('a failed answer shows its friendly text and keeps the box', async () => {
    const agent = new FakeAgent();
    agent.pending = [{ sessionId: 'sess-A', createdAt: 'x' }];
    agent.on('respond_consent', () => fail('backend rejected request (401): consent window closed'));
    const s = await boot(agent);
    const { page } = s;
    await eventually(() => isHidden(page, 'consentBox'), false);
    await page.click('#consentDeny');
    await eventually(() => line(page, 'consentStatus'), { text: 'E-posta veya şifre hatalı.', cls: 'status err' });
    assert.equal(await isHidden(page, 'consentBox'), false);
    await finish(s, agent);
  });

  test('overlapping polls: each answer is applied when it arrives; failures and odd answers', async () => {
    const agent = new FakeAgent();
    const polls = agent.hold('poll_pending_consent');
    const s = await boot(agent);
    const { page } = s;
    await eventually(() => polls.calls.length, 1);
    await page.clock.runFor(3000);
    await eventually(() => polls.calls.length, 2, { message: 'a new poll starts while the first is unanswered' });

    polls.calls[1].answer([{ sessionId: 'late-2', createdAt: 'x' }]);
    await eventually(() => isHidden(page, 'consentBox'), false);
    assert.equal(await page.evaluate(() => currentConsentId), 'late-2');

    polls.calls[0].answer([]);
    await eventually(() => isHidden(page, 'consentBox'), true, { message: 'the older answer arrives last and wins' });
    assert.equal(await page.evaluate(() => currentConsentId), '');

    const step = async (answer, hidden, id) => {
      const n = polls.calls.length;
      await page.clock.runFor(3000);
      await eventually(() => polls.calls.length, n + 1);
      polls.calls[n].answer(answer);
      await eventually(() => isHidden(page, 'consentBox'), hidden, { message: JSON.stringify(answer) });
      assert.equal(await page.evaluate(() => currentConsentId), id);
    };
    await step([{ sessionId: 'sess-C', createdAt: 'x' }], false, 'sess-C');
    // A failed poll changes nothing and shows nothing.
    await step(fail(SEND_FAILURE), false, 'sess-C');
    assert.deepEqual(await line(page, 'consentStatus'), { text: '', cls: 'status' });
    await step({ sessionId: 'not-an-array' }, true, '');
    await step([{ sessionId: 'sess-D' }], false, 'sess-D');
    await step(null, true, '');
    await finish(s, agent);
  });
});
