// The page's own text tables, the language pick and the key lookup.
import en from './texts/en.js';
import es from './texts/es.js';
import pt from './texts/pt.js';
import de from './texts/de.js';
import ja from './texts/ja.js';
import ko from './texts/ko.js';
import fr from './texts/fr.js';
import zh from './texts/zh.js';
import hi from './texts/hi.js';
import idTexts from './texts/id.js';
import ar from './texts/ar.js';
import it from './texts/it.js';
import ru from './texts/ru.js';
import tr from './texts/tr.js';
import th from './texts/th.js';
import vi from './texts/vi.js';
import pl from './texts/pl.js';
import bn from './texts/bn.js';

// Languages in the order the language select offers them; names stay in their own language.
export const LANGUAGES = [
  { code: 'en', name: 'English', tag: 'en' },
  { code: 'es', name: 'Español', tag: 'es' },
  { code: 'pt', name: 'Português (Brasil)', tag: 'pt-BR' },
  { code: 'de', name: 'Deutsch', tag: 'de' },
  { code: 'ja', name: '日本語', tag: 'ja' },
  { code: 'ko', name: '한국어', tag: 'ko' },
  { code: 'fr', name: 'Français', tag: 'fr' },
  { code: 'zh', name: '简体中文', tag: 'zh-CN' },
  { code: 'hi', name: 'हिन्दी', tag: 'hi-IN' },
  { code: 'id', name: 'Bahasa Indonesia', tag: 'id-ID' },
  { code: 'ar', name: 'العربية', tag: 'ar' },
  { code: 'it', name: 'Italiano', tag: 'it-IT' },
  { code: 'ru', name: 'Русский', tag: 'ru-RU' },
  { code: 'tr', name: 'Türkçe', tag: 'tr-TR' },
  { code: 'th', name: 'ไทย', tag: 'th-TH' },
  { code: 'vi', name: 'Tiếng Việt', tag: 'vi-VN' },
  { code: 'pl', name: 'Polski', tag: 'pl-PL' },
  { code: 'bn', name: 'বাংলা', tag: 'bn' },
];

const CODES = new Set(LANGUAGES.map((l) => l.code));

const TABLES = {
  en, es, pt, de, ja, ko, fr, zh, hi, id: idTexts, ar, it, ru, tr, th, vi, pl, bn,
};

export function tableFor(code) {
  return TABLES[code] ?? en;
}

export function languageTag(code) {
  return LANGUAGES.find((l) => l.code === code)?.tag ?? 'en';
}

export function direction(code) {
  return code === 'ar' ? 'rtl' : 'ltr';
}

// Traditional Chinese locales have no table of their own and must not get Simplified Chinese.
const TRADITIONAL_CHINESE = /^zh[-_](tw|hk|mo)([-_]|$)/i;

// The stored code when there is one, else the web view's language, reduced to one of the codes.
// The shell picks the tray's and the notifications' language with a rule of its own
// (desktop/src/language.cpp) that also ends the region at a '.', so "zh_TW.UTF-8" would give
// English there and Chinese here. Neither ever sees such a text: the shell reads the system's
// language names without a codeset and the stored code, this page the web view's language tag
// ("zh-TW") and the stored code, which is always one of the codes; on those both rules agree.
export function pickLanguage(stored, browserLanguage) {
  let value = stored;
  if (typeof value !== 'string' || value === '') value = browserLanguage;
  if (typeof value !== 'string' || value === '') value = 'en';
  if (TRADITIONAL_CHINESE.test(value)) return 'en';
  const primary = value.split(/[-_]/, 1)[0].toLowerCase();
  return CODES.has(primary) ? primary : 'en';
}

let current = en;

export function setTable(code) {
  current = tableFor(code);
}

function fill(text, vars) {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole);
}

// A text of the current table with its placeholders filled. A missing key, or one that names a
// group, shows the key itself. An entry with count forms takes `one` for a count of 1.
export function t(key, vars) {
  let value = current;
  for (const part of key.split('.')) {
    if (value === null || typeof value !== 'object' || !Object.prototype.hasOwnProperty.call(value, part)) {
      return key;
    }
    value = value[part];
  }
  if (typeof value === 'string') return fill(value, vars);
  if (value && typeof value === 'object' && typeof value.other === 'string'
      && vars && typeof vars.count === 'number') {
    const form = vars.count === 1 && typeof value.one === 'string' ? value.one : value.other;
    return fill(form, vars);
  }
  return key;
}
