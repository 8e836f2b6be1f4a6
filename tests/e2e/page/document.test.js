'use strict';
// The page as a document: what the markup holds, the texts, the style rules that carry behaviour,
// and how it looks with its script off or refused by the policy.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { openPage, pageSuite, eventually, visibleViews } = require('./harness');
const { startPageServer, readPage } = require('../../fixtures/page-server');
const { FakeAgent } = require('../../fixtures/fake-agent');

const HELP = 'Başka bir bilgisayara bağlanmak için:';
const TEXTS = {
  'view-loading': [
    ['H1', 'Bağlanılıyor…'],
    ['P', 'Kayıtlı oturum açılıyor, lütfen bekleyin.'],
  ],
  'view-id': [
    ['H1', 'Bu bilgisayarın adresi'],
    ['P', "Karşı taraf bu ID'yi girerek bu bilgisayara bağlanır. Kayıt/üyelik gerekmez."],
    ['DIV', 'Pelmor ID'],
    ['DIV', '— — —'],
    ['BUTTON', 'Kopyala'],
    ['P', 'Bağlantı isteği'],
    ['P', 'Birisi bu bilgisayara bağlanmak istiyor. İzin veriyor musunuz?'],
    ['BUTTON', 'İzin Ver'],
    ['BUTTON', 'Reddet'],
    ['P', 'Başka bilgisayara bağlan'],
    ['P', "Karşı bilgisayarın Pelmor ID'sini girin, bu uygulamadan bağlanın."],
    ['LABEL', 'Karşı taraf ID'],
    ['BUTTON', 'Bağlan'],
    ['LABEL', 'Kalıcı erişim şifresi (opsiyonel)'],
    ['BUTTON', 'Göster'],
    ['BUTTON', 'Şifreyi Kaydet'],
    ['P', 'Şifre belirlerseniz, karşı taraf bu şifreyle her zaman (siz başında olmadan) bağlanabilir. Boş bırakırsanız her bağlantı sizin onayınızı ister.'],
    ['DIV', `${HELP} pelmor.example → “ID ile Bağlan” → karşı bilgisayarın ID'sini girin.`],
    ['P', 'Şirket/Pro özellikleri (cihaz listesi, kayıt, ekip) için pelmor.example üzerinden hesap açın.'],
  ],
  'view-login': [
    ['H1', 'Bu bilgisayara giriş yapın'],
    ['P', 'Hesabınızla giriş yapın; bu bilgisayar için bir bağlantı kodu üretelim. Karşı taraf bu kodu girip bağlanır.'],
    ['LABEL', 'E-posta'],
    ['LABEL', 'Şifre'],
    ['BUTTON', 'Göster'],
    ['LABEL', ' Beni hatırla (bu bilgisayarda)'],
    ['BUTTON', 'Bağlantı Kodu Al'],
    ['P', 'Hesabınız yok mu? pelmor.example üzerinden kayıt olun.'],
  ],
  'view-code': [
    ['H1', 'Bağlantı Kodu'],
    ['P', 'Bu kodu, bağlanmak isteyen kişiye verin.'],
    ['DIV', 'Bu bilgisayarın kodu'],
    ['DIV', '— — —'],
    ['BUTTON', 'Kopyala'],
    ['BUTTON', 'Yeni Kod'],
    ['DIV', `${HELP} pelmor.example → giriş → “Kod ile Bağlan” → karşı bilgisayarın kodunu girin.`],
    ['BUTTON', 'Çıkış yap'],
  ],
};
const STATUS_LINES = ['idStatus', 'consentStatus', 'connectStatus', 'upwStatus', 'loginStatus', 'codeStatus'];
const IDS = [
  'view-loading', 'view-id', 'view-login', 'view-code',
  'pelmorIdValue', 'copyIdBtn', 'consentBox', 'consentAllow', 'consentDeny', 'remoteId', 'connectBtn',
  'unattendedPw', 'upwToggle', 'saveUpwBtn', 'proLink', 'email', 'password', 'pwToggle', 'remember', 'getBtn',
  'signupLink', 'codeValue', 'countdown', 'copyBtn', 'newBtn', 'logoutBtn', ...STATUS_LINES,
];

const env = pageSuite({ site: 'https://pelmor.example', api: 'https://api.pelmor.example' });

describe('the page file', () => {
  const source = readPage();
  const count = (re) => (source.match(re) || []).length;

  test('one nonce-carrying style element, one bare script before the end of body, nothing external', () => {
    assert.equal(count(/<style\b/g), 1);
    assert.equal(count(/<style nonce="__PELMOR_STYLE_NONCE__">/g), 1);
    assert.equal(count(/__PELMOR_STYLE_NONCE__/g), 1);
    assert.equal(count(/<script\b/g), 1);
    assert.match(source, /<script>[\s\S]*<\/script>\s*<\/body>\s*<\/html>\s*$/);
    for (const re of [/<link\b/i, /<img\b/i, /<iframe\b/i, /<object\b/i, /<form\b/i, /\ssrc=/i, /\sstyle=/i]) {
      assert.equal(count(new RegExp(re.source, 'gi')), 0, `${re} in the page`);
    }
    const css = source.slice(source.indexOf('<style'), source.indexOf('</style>'));
    for (const re of [/@import/i, /url\(/i, /@font-face/i]) assert.doesNotMatch(css, re);
    const script = source.slice(source.indexOf('<script>'), source.indexOf('</script>'));
    for (const token of ['__PELMOR_SITE__', '__PELMOR_API__']) {
      assert.equal(count(new RegExp(token, 'g')), 1, token);
      assert.ok(script.includes(`"${token}"`), `${token} is a string in the script`);
    }
  });
});

describe('the rendered document', () => {
  test('head, ids, texts and attributes are the ones the page promises', async () => {
    const s = await openPage(env.browser, env.server);
    const { page } = s;
    await eventually(() => visibleViews(page), ['view-login']);
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      lastOfBody: document.body.lastElementChild.tagName,
      scriptAttributes: document.querySelector('script').getAttributeNames(),
      styled: document.querySelectorAll('[style]').length,
      brand: [...document.querySelectorAll('.brand span')].map((e) => e.textContent),
      sections: [...document.querySelectorAll('section')].map((e) => e.id),
      duplicateIds: [...document.querySelectorAll('[id]')].map((e) => e.id).filter((id, i, all) => all.indexOf(id) !== i),
    }));
    assert.deepEqual(head, {
      lang: 'tr',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Pelmor Agent',
      lastOfBody: 'SCRIPT',
      scriptAttributes: [],
      styled: 0,
      brand: ['Pelmor', 'BETA'],
      sections: ['view-loading', 'view-id', 'view-login', 'view-code'],
      duplicateIds: [],
    });
    for (const id of IDS) {
      assert.equal(await page.evaluate((i) => document.querySelectorAll(`[id="${i}"]`).length, id), 1, `#${id}`);
    }

    const texts = await page.evaluate((views) => {
      const out = {};
      for (const view of views) {
        out[view] = [...document.getElementById(view).querySelectorAll('h1, p, .value-label, .big-value, label, button, .help')]
          .map((e) => [e.tagName, e.textContent]);
      }
      return out;
    }, Object.keys(TEXTS));
    assert.deepEqual(texts, TEXTS);

    const attrs = await page.evaluate(() => {
      const pick = (id, names) => Object.fromEntries(names.map((n) => [n, document.getElementById(id).getAttribute(n)]));
      return {
        remoteId: pick('remoteId', ['type', 'inputmode', 'placeholder']),
        unattendedPw: pick('unattendedPw', ['type', 'autocomplete', 'placeholder']),
        email: pick('email', ['type', 'autocomplete']),
        password: pick('password', ['type', 'autocomplete', 'placeholder']),
        upwToggle: pick('upwToggle', ['type', 'aria-label']),
        pwToggle: pick('pwToggle', ['type', 'aria-label']),
        remember: [document.getElementById('remember').type, document.getElementById('remember').checked],
        labels: ['remoteId', 'unattendedPw', 'email', 'password', 'remember'].map((id) => document.getElementById(id).labels.length),
        buttons: [...document.querySelectorAll('button')].every((b) => b.type === 'button'),
        emailPlaceholder: /^[^@\s]+@[^@\s]+\.[a-z]+$/.test(document.getElementById('email').placeholder),
        consentHidden: document.getElementById('consentBox').classList.contains('hidden'),
        spinner: document.querySelector('#view-loading .spinner').getAttribute('aria-hidden'),
        helpBold: [...document.querySelectorAll('.help b')].map((b) => b.textContent),
      };
    });
    assert.deepEqual(attrs, {
      remoteId: { type: 'text', inputmode: 'numeric', placeholder: '123 456 789' },
      unattendedPw: { type: 'password', autocomplete: 'new-password', placeholder: 'Gözetimsiz erişim için şifre belirleyin' },
      email: { type: 'email', autocomplete: 'username' },
      password: { type: 'password', autocomplete: 'current-password', placeholder: '••••••••' },
      upwToggle: { type: 'button', 'aria-label': 'Şifreyi göster' },
      pwToggle: { type: 'button', 'aria-label': 'Şifreyi göster' },
      remember: ['checkbox', true],
      labels: [1, 1, 1, 1, 1],
      buttons: true,
      emailPlaceholder: true,
      consentHidden: true,
      spinner: 'true',
      helpBold: [HELP, HELP],
    });

    // The whole "remember" label is clickable.
    await page.click('label.check', { position: { x: 120, y: 8 } });
    assert.equal(await page.evaluate(() => document.getElementById('remember').checked), false);
    await s.close();
  });

  test('the style rules that carry behaviour apply, through the nonce', async () => {
    const s = await openPage(env.browser, env.server);
    const { page } = s;
    await eventually(() => visibleViews(page), ['view-login']);
    const styles = await page.evaluate(() => {
      const cs = (el) => getComputedStyle(el);
      const make = (tag, cls) => {
        const el = document.createElement(tag);
        el.className = cls;
        document.querySelector('#view-login .card').appendChild(el);
        return el;
      };
      const row = make('div', 'row hidden');
      const status = make('div', 'status');
      const ok = make('div', 'status ok');
      const err = make('div', 'status err');
      const warn = make('div', 'countdown warn');
      const getBtn = document.getElementById('getBtn');
      getBtn.disabled = true;
      const disabled = cs(getBtn);
      const result = {
        background: cs(document.body).backgroundColor,
        colorScheme: cs(document.documentElement).colorScheme,
        hiddenWins: cs(row).display,
        sectionHidden: cs(document.getElementById('view-code')).display,
        status: [cs(status).minHeight, cs(status).height, cs(status).fontSize, cs(status).textAlign, cs(status).overflowWrap, cs(status).color],
        ok: cs(ok).color,
        err: cs(err).color,
        warn: cs(warn).color,
        disabled: [disabled.opacity, disabled.cursor],
        bigValue: ['pelmorIdValue', 'codeValue'].map((id) => {
          const v = cs(document.getElementById(id));
          return [/monospace/.test(v.fontFamily), v.fontSize, v.fontWeight, v.color, v.userSelect];
        }),
        consentBorder: cs(document.getElementById('consentBox')).borderTopColor,
        cardWidth: cs(document.querySelector('.card')).maxWidth,
        heights: [cs(document.getElementById('email')).minHeight, cs(getBtn).minHeight, cs(document.getElementById('copyBtn')).minHeight],
        uppercase: [cs(document.querySelector('.brand')).textTransform, cs(document.querySelector('.value-label')).textTransform],
        spinner: (() => {
          const sp = cs(document.querySelector('.spinner'));
          return [sp.width, sp.animationDuration, sp.animationIterationCount];
        })(),
      };
      getBtn.disabled = false;
      for (const el of [row, status, ok, err, warn]) el.remove();
      return result;
    });
    assert.deepEqual(styles, {
      background: 'rgb(6, 11, 24)',
      colorScheme: 'dark',
      hiddenWins: 'none',
      sectionHidden: 'none',
      status: ['16px', '16px', '12px', 'center', 'anywhere', 'rgb(148, 163, 184)'],
      ok: 'rgb(52, 211, 153)',
      err: 'rgb(248, 113, 113)',
      warn: 'rgb(248, 113, 113)',
      disabled: ['0.5', 'default'],
      bigValue: [
        [true, '40px', '700', 'rgb(45, 212, 191)', 'all'],
        [true, '40px', '700', 'rgb(45, 212, 191)', 'all'],
      ],
      consentBorder: 'rgb(245, 158, 11)',
      cardWidth: '340px',
      heights: ['44px', '44px', '40px'],
      uppercase: ['uppercase', 'uppercase'],
      spinner: ['28px', '0.8s', 'infinite'],
    });

    // The password toggle sits inside its input, at the right edge, vertically centred.
    const [input, toggle] = await Promise.all([page.locator('#password').boundingBox(), page.locator('#pwToggle').boundingBox()]);
    assert.ok(toggle.x > input.x + input.width / 2 && toggle.x + toggle.width <= input.x + input.width, 'at the right edge');
    assert.ok(Math.abs(toggle.y + toggle.height / 2 - (input.y + input.height / 2)) <= 1, 'vertically centred');
    await s.close();
  });

  test('with the script switched off only the brand row shows, styled', async () => {
    const s = await openPage(env.browser, env.server, { javaScriptEnabled: false });
    const seen = await s.page.evaluate(() => ({
      displayed: [...document.querySelectorAll('section')].map((e) => getComputedStyle(e).display),
      brand: getComputedStyle(document.querySelector('.brand')).display,
      background: getComputedStyle(document.body).backgroundColor,
      statuses: [...document.querySelectorAll('.status, .countdown')].map((e) => [e.id, e.textContent, e.className]),
    }));
    assert.deepEqual(seen, {
      displayed: ['none', 'none', 'none', 'none'],
      brand: 'flex',
      background: 'rgb(6, 11, 24)',
      statuses: [...STATUS_LINES.slice(0, 4), 'loginStatus', 'countdown', 'codeStatus'].map((id) => [
        id,
        '',
        id === 'countdown' ? 'countdown' : 'status',
      ]),
    });
    await s.close();
  });

  test('a script that differs by one character from its hash does not run', async () => {
    const altered = await startPageServer({ api: 'https://api.pelmor.example', alterScript: (text) => text.replace('show("loading");', 'show("loading"); ') });
    try {
      const agent = new FakeAgent();
      const s = await openPage(env.browser, altered, { agent });
      await eventually(() => s.problems.some((p) => /script-src/.test(p)), true, { message: 'a script-src violation' });
      assert.deepEqual(await visibleViews(s.page), []);
      assert.deepEqual(agent.calls, []);
      s.problems.length = 0;
      await s.close();
    } finally {
      await altered.close();
    }
  });
});
