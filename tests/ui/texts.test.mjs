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
  // Languages without their own table yet show English rather than keys.
  i18n.setTable('ja');
  assert.equal(i18n.t('update.check'), 'Check for Updates');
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
