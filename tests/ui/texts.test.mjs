// The page's text tables: the language pick, the lookup and the markup's keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { uiRoot } from './support/harness.mjs';

const i18n = await import(path.join(uiRoot, 'src/i18n.js'));
const en = (await import(path.join(uiRoot, 'src/texts/en.js'))).default;

test('picking the language from a stored code or the web view language', () => {
  const cases = [
    // [stored, web view language, code]
    ['pt', 'en-US', 'pt'],
    [null, 'pt-PT', 'pt'],
    [null, 'zh-TW', 'en'],
    [null, 'zh_HK', 'en'],
    [null, 'ZH-mo-x', 'en'],
    [null, 'zh-Hant-TW', 'zh'],
    [null, 'zh-CN', 'zh'],
    [null, 'zh_TW.UTF-8', 'zh'], // a dot does not end the region here
    [null, 'zh_CN.UTF-8', 'zh'],
    [null, 'zh-TWN', 'zh'],
    [null, 'EN_us', 'en'],
    [null, 'fil', 'en'],
    [null, 'ar-EG', 'ar'],
    [null, '', 'en'],
    [null, undefined, 'en'],
    ['de', 'ja-JP', 'de'],
    ['', 'ko-KR', 'ko'],
    ['xx', 'de-DE', 'en'],
  ];
  for (const [stored, browser, code] of cases) {
    assert.equal(i18n.pickLanguage(stored, browser), code, `${stored} / ${browser}`);
  }
  assert.equal(i18n.languageTag('pt'), 'pt-BR');
  assert.equal(i18n.direction('ar'), 'rtl');
  assert.equal(i18n.direction('he'), 'ltr');
});

test('lookup: placeholders, count forms, and the key itself for a missing key or a group', () => {
  i18n.setTable('en');
  assert.equal(i18n.t('update.check'), 'Check for Updates');
  assert.equal(i18n.t('update.nothing'), 'update.nothing');
  assert.equal(i18n.t('update'), 'update');
  assert.equal(i18n.t('devices.removeAria', { name: '$& {n} $1' }), 'Remove $& {n} $1');
  assert.equal(i18n.t('devices.identifier', { id: 'A1B2C3' }), 'ID · …A1B2C3');
  assert.equal(i18n.t('pairing.queue', { count: 1 }), '1 more phone is waiting for approval. Requests are shown in order.');
  assert.equal(i18n.t('pairing.queue', { count: 2 }), '2 more phones are waiting for approval. Requests are shown in order.');
  assert.equal(i18n.t('pairing.queue'), 'pairing.queue');
  i18n.setTable('ja');
  assert.equal(i18n.t('update.check'), 'アップデートを確認');
  i18n.setTable('en');
});

// Every placeholder name in a text, sorted; an entry with count forms gives one list per form.
function placeholders(entry) {
  const of = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');
  return typeof entry === 'string' ? of(entry) : Object.values(entry).map(of);
}

function tags(text) {
  return [...text.matchAll(/<[^>]*>/g)].map((m) => m[0]).join('');
}

const COUNT_FORMS = new Set(['es', 'pt', 'de', 'fr']);

test('every language table has the English keys, placeholders, markup and untranslated names', () => {
  assert.equal(i18n.LANGUAGES.length, 18);
  for (const { code } of i18n.LANGUAGES) {
    const table = i18n.tableFor(code);
    if (code !== 'en') assert.notEqual(table, en, `${code} has a table of its own`);
    assert.deepEqual(Object.keys(table), Object.keys(en), `${code}: groups`);
    for (const [group, entries] of Object.entries(en)) {
      assert.deepEqual(Object.keys(table[group]), Object.keys(entries), `${code}: keys of ${group}`);
      for (const [name, english] of Object.entries(entries)) {
        const key = `${group}.${name}`;
        const text = table[group][name];
        if (key === 'pairing.queue') continue;
        assert.equal(typeof text, 'string', `${code} ${key}`);
        assert.notEqual(text.trim(), '', `${code} ${key}`);
        assert.equal(placeholders(text), placeholders(english), `${code} ${key}: placeholders`);
        assert.equal(tags(text), tags(english), `${code} ${key}: markup`);
        for (const kept of ['Pordavix', 'Google', 'Apple']) {
          if (english.includes(kept)) assert.ok(text.includes(kept), `${code} ${key} keeps ${kept}`);
        }
      }
    }
    // The store buttons read the same everywhere; the identifier keeps its shape.
    assert.equal(table.mobileDownload.android, en.mobileDownload.android, code);
    assert.equal(table.mobileDownload.ios, en.mobileDownload.ios, code);
    assert.match(table.devices.identifier, /^\S+ · …\{id\}$/, code);
    // A singular form for a count of 1 only where the language has one.
    const queue = table.pairing.queue;
    if (code === 'en' || COUNT_FORMS.has(code)) {
      assert.deepEqual(Object.keys(queue), ['one', 'other'], code);
      assert.deepEqual(placeholders(queue), ['count', 'count'], code);
      assert.notEqual(queue.one, queue.other, code);
    } else {
      assert.equal(typeof queue, 'string', code);
      assert.equal(placeholders(queue), 'count', code);
    }
  }
});

test('the count forms: the singular only for exactly 1', () => {
  const cases = [
    ['de', 1, '1 weiteres Handy wartet auf Bestätigung. Anfragen werden der Reihe nach angezeigt.'],
    ['de', 2, '2 weitere Handys warten auf Bestätigung. Anfragen werden der Reihe nach angezeigt.'],
    ['de', 0, '0 weitere Handys warten auf Bestätigung. Anfragen werden der Reihe nach angezeigt.'],
    ['fr', 1, '1 autre téléphone attend une autorisation. Les demandes s’affichent dans l’ordre.'],
    ['es', 3, '3 teléfonos más están esperando aprobación. Las solicitudes se muestran en orden.'],
    ['pt', 1, 'Mais 1 celular está aguardando aprovação. As solicitações são exibidas em ordem.'],
    ['ja', 1, 'ほかに 1 台のスマートフォンが承認を待っています。要求は順番に表示されます。'],
    ['ru', 5, 'Ещё телефонов в очереди на подтверждение: 5. Запросы показываются по порядку.'],
  ];
  for (const [code, count, expected] of cases) {
    i18n.setTable(code);
    assert.equal(i18n.t('pairing.queue', { count }), expected, `${code} ${count}`);
  }
  i18n.setTable('en');
});

test('every key the markup names is a text of the English table', () => {
  const html = fs.readFileSync(path.join(uiRoot, 'index.html'), 'utf8');
  const keys = [...html.matchAll(/data-i18n(?:-html|-aria)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(keys.length > 60);
  i18n.setTable('en');
  for (const key of keys) assert.notEqual(i18n.t(key), key, key);
  let count = 0;
  for (const group of Object.values(en)) count += Object.keys(group).length;
  assert.equal(count, 130);
});
