// Japanese lines break between phrases, never inside a word; no line starts with a small kana, a
// prolonged sound mark or closing punctuation, and none ends with opening punctuation: the
// breaks found in every Japanese text, and the lines of the page in a window of the minimum
// size, where a name without spaces still wraps. Other languages keep their wrapping.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { suite, baseStatus, emitAgentEvent, idle, textOverflow, T0, uiRoot } from './support/harness.mjs';

const ui = suite({ before, after });
const { phraseBreaks } = await import(path.join(uiRoot, 'src/phrases.js'));
const ja = (await import(path.join(uiRoot, 'src/texts/ja.js'))).default;

const NO_START = /[ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶー、。，．・：；？！）」』】〕〉》]/;
const NO_END = /[（「『【〔〈《]/;
// Words of the Japanese texts that a line must not split.
const WORDS = [
  'デバイス', 'スマートフォン', 'ペアリング', 'アップデート', 'コンピューター', 'ダウンロード',
  'ネットワーク', 'サインイン', 'アカウント', 'ブラウザー', 'イーサネット', 'アドレス', 'システム',
  'バージョン', 'セクション', 'バックグラウンド', 'インストール', 'スタートアップ', 'ローカル',
  'コンパニオン', 'エージェント', 'ポップアップ', 'サイドバー', 'スキャン', 'ゲスト', '接続',
  '承認', '設定', '許可', 'Bluetooth', 'Pordavix',
];
const LONG_NAME = 'Pixel8ProVonAlexandraMitEinemSehrLangenNamenOhneLeerzeichenUndOhneEnde';

// In the page: the lines of every rendered block of text, each as the text its characters show
// (white space left out), measured character by character from the layout's boxes.
function renderedLines() {
  const blockOf = (node) => {
    for (let el = node.parentElement; el; el = el.parentElement) {
      const { display } = getComputedStyle(el);
      if (display !== 'inline' && display !== 'contents') return el;
    }
    return document.body;
  };
  const blocks = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement.closest('select, script, style, svg')) continue;
    const block = blockOf(node);
    if (!blocks.has(block)) blocks.set(block, []);
    const lines = blocks.get(block);
    for (let i = 0; i < node.data.length; i += 1) {
      if (/\s/.test(node.data[i])) continue;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getClientRects()[0];
      if (!box || box.width === 0) continue;
      const line = lines[lines.length - 1];
      // A character below the last one's middle starts a new line.
      if (line && box.top < line.middle) {
        line.text += node.data[i];
      } else {
        lines.push({ text: node.data[i], middle: box.top + box.height / 2 });
      }
    }
  }
  return [...blocks.entries()].filter(([, lines]) => lines.length > 0)
    .map(([block, lines]) => ({ where: `${block.tagName.toLowerCase()}#${block.id}.${block.className}`, lines: lines.map((l) => l.text) }));
}

function problems(blocks) {
  const found = [];
  for (const { where, lines } of blocks) {
    const shown = lines.join(' / ');
    lines.forEach((line, i) => {
      if (i > 0 && NO_START.test(line[0])) found.push(`${where}: a line starts with ${line[0]}: ${shown}`);
      if (i < lines.length - 1 && NO_END.test(line.at(-1))) found.push(`${where}: a line ends with ${line.at(-1)}: ${shown}`);
    });
    const whole = lines.join('');
    const kept = lines.join('\n');
    for (const word of WORDS) {
      if (whole.split(word).length !== kept.split(word).length) found.push(`${where}: "${word}" is split: ${shown}`);
    }
  }
  return found;
}

test('the phrase breaks of every Japanese text, and of data put into them', () => {
  const texts = Object.values(ja).flatMap((group) => Object.values(group)).flatMap((v) => (typeof v === 'string' ? [v] : Object.values(v)));
  texts.push('デバイスを削除できませんでした: connection refused by 192.168.1.20', LONG_NAME, '「ミュージック」（テスト）');
  const found = [];
  let count = 0;
  for (const text of texts) {
    const breaks = phraseBreaks(text);
    count += breaks.length;
    const kept = text.split('');
    for (const at of [...breaks].reverse()) kept.splice(at, 0, '\n');
    const marked = kept.join('');
    for (const at of breaks) {
      if (NO_START.test(text[at]) || NO_END.test(text[at - 1]) || /[\x21-\x7e]{2}/.test(text.slice(at - 1, at + 1))) {
        found.push(`${JSON.stringify(marked)}: at ${at}`);
      }
    }
    for (const word of WORDS) {
      if (text.split(word).length !== marked.split(word).length) found.push(`${JSON.stringify(marked)}: ${word}`);
    }
  }
  assert.deepEqual(found, []);
  assert.ok(count > 100, `${count} breaks`);
});

test('Japanese lines break between phrases, by the rules for line starts and ends', async (t) => {
  const world = {
    status: baseStatus({
      ui_language: 'ja',
      login_configured: true,
      computer_name: 'Studio-PC-Wohnzimmer',
      connection_addresses: ['192.168.100.20', '10.0.0.7'],
      bluetooth_enabled: true,
      bluetooth_error: 'アダプターが見つかりません',
      update: { state: 'idle' },
    }),
    devices: [{
      device_id: '3f2a9c1d-77aa-4b21-9e0f-c0ffee12ab9f', name: LONG_NAME, token_hash: 'f'.repeat(64),
      paired_at: T0 - 86_400_000, last_seen: T0 - 3 * 86_400_000, platform: 'android',
    }],
    pending: { request_id: 'r', device_name: LONG_NAME, peer_ip: '192.168.100.200', expires_at: T0 + 120_000, waiting_count: 2 },
  };
  const { page, context } = await ui.open(world, { viewport: { width: 680, height: 540 }, reducedMotion: 'reduce' });
  t.after(() => context.close());
  await page.evaluate(() => {
    document.querySelector('.address-details').open = true;
  });
  assert.deepEqual(await page.evaluate(() => {
    const style = getComputedStyle(document.getElementById('pairing-description'));
    return [document.documentElement.lang, document.getElementById('pairing-dialog').open, style.wordBreak, style.lineBreak, style.overflowWrap];
  }), ['ja', true, 'keep-all', 'strict', 'anywhere']);

  const blocks = await page.evaluate(renderedLines);
  // The measure sees the page's long texts, which take more than one line.
  assert.ok(blocks.filter((b) => b.lines.length > 1).length >= 10, JSON.stringify(blocks));
  assert.deepEqual(problems(blocks), []);
  // A name without spaces wraps inside its box.
  assert.ok(blocks.some((b) => b.where.startsWith('p#pairing-device-name') && b.lines.length > 1), JSON.stringify(blocks));
  assert.deepEqual(await textOverflow(page), []);

  // The breaks add no character: the texts and the names that assistive technology reads are
  // the tables' own.
  assert.deepEqual(await page.evaluate(() => {
    const title = document.getElementById('pairing-title');
    return [title.textContent, title.querySelectorAll('wbr').length > 0];
  }), ['このスマートフォンの接続を許可しますか?', true]);
  assert.equal(await page.getByRole('heading', { name: 'このスマートフォンの接続を許可しますか?', exact: true }).count(), 1);

  // In another language the page wraps as it always did, and the breaks are gone.
  world.status = { ...world.status, ui_language: 'en' };
  await emitAgentEvent(page);
  await idle(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.deepEqual(await page.evaluate(() => {
    const style = getComputedStyle(document.getElementById('pairing-description'));
    return [document.querySelectorAll('wbr').length, style.wordBreak, style.lineBreak, style.overflowWrap];
  }), [0, 'normal', 'auto', 'normal']);
});
