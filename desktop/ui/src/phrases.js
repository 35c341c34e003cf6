// Japanese lines break between phrases, never inside a word. The stylesheet keeps Japanese words
// whole (word-break: keep-all) and applies the Japanese rules for what may start or end a line
// (line-break: strict); here every Japanese text that enters the page, from the tables or from
// data (an error text, a name), gets a <wbr> between two of its phrases, found by BudouX's
// Japanese model. A <wbr> adds no character: the texts, copied text and the controls'
// accessible names stay as they were. Texts of the tables in other languages get none.
import { Parser, jaModel } from 'budoux';

// Kana, kanji, Japanese punctuation and full-width forms.
const JAPANESE = /[\u3000-\u30ff\u31f0-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
// What may not start a line (small kana, the prolonged sound mark, iteration marks, closing
// punctuation) or end one (opening punctuation): a boundary next to them is no phrase break.
const NO_START = /[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿｧ-ｯーｰゝゞヽヾ々〻、。，．・：；？！‼⁇⁈⁉）」』】〕〉》〙〗｝］〟’”｠)\]},.:;!?‐゠〜～]/;
const NO_END = /[（「『【〔〈《〘〖｛［〝‘“｟([{]/;
// Katakana: the model now and then splits a loanword ("バック|グラウンド").
const KATAKANA = /[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff\uff66-\uff9f]/;
// Elements whose text is not laid out in lines of the page.
const SKIPPED = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'TEXTAREA', 'SELECT', 'OPTION']);
const MARK = 'phrase';

let parser = null;

function japanesePage() {
  return document.documentElement.lang === 'ja';
}

// The places in a text where a line may break between two phrases. A boundary between two
// characters that are not Japanese (inside a Latin word or a number) is left to the usual rules,
// and none goes inside a katakana word.
export function phraseBreaks(text) {
  if (!JAPANESE.test(text)) return [];
  parser ??= new Parser(jaModel);
  return parser.parseBoundaries(text).filter((i) => (JAPANESE.test(text[i - 1]) || JAPANESE.test(text[i]))
    && !(KATAKANA.test(text[i - 1]) && KATAKANA.test(text[i]))
    && !NO_START.test(text[i]) && !NO_END.test(text[i - 1]));
}

function breakText(node) {
  const parent = node.parentElement;
  if (!node.isConnected || !(parent instanceof HTMLElement) || SKIPPED.has(parent.nodeName)) return;
  const text = node.data;
  const breaks = phraseBreaks(text);
  if (breaks.length === 0) return;
  const parts = [text.slice(0, breaks[0])];
  breaks.forEach((at, i) => {
    const marker = document.createElement('wbr');
    marker.dataset[MARK] = '';
    parts.push(marker, text.slice(at, breaks[i + 1]));
  });
  node.replaceWith(...parts);
}

function textsIn(root) {
  if (root.nodeType === Node.TEXT_NODE) return [root];
  if (root.nodeType !== Node.ELEMENT_NODE || SKIPPED.has(root.nodeName)) return [];
  const texts = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
  return texts;
}

// The page changed its language: the marks follow it.
function relayout() {
  const body = document.body;
  for (const marker of body.querySelectorAll(`wbr[data-${MARK}]`)) {
    const parent = marker.parentNode;
    marker.remove();
    parent.normalize();
  }
  if (japanesePage()) textsIn(body).forEach(breakText);
}

// Keeps the marks on every text of the page from now on. The page's texts are watched only while
// it is Japanese: a watcher called on every change of the page allocates each time, which keeps
// the script engine's collector waking even while the window is closed to the tray.
export function startPhraseBreaks() {
  const texts = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') breakText(record.target);
      for (const node of record.addedNodes) textsIn(node).forEach(breakText);
    }
    texts.takeRecords(); // the marks just added
  });
  let watching = false;
  const follow = () => {
    const japanese = japanesePage();
    if (japanese && !watching) texts.observe(document.body, { subtree: true, childList: true, characterData: true });
    if (!japanese && watching) texts.disconnect();
    watching = japanese;
    relayout();
  };
  new MutationObserver(follow).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  follow();
}
