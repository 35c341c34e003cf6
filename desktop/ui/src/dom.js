// Small DOM helpers shared by the sections.
import { state } from './state.js';
import { t } from './i18n.js';

export function $(id) {
  return document.getElementById(id);
}

function put(element, text) {
  const value = text == null ? '' : String(text);
  if (element.textContent !== value) element.textContent = value;
}

// Elements that show a text of the tables chosen by the data, with the key and values it came
// from, so that a language change translates them again without new data. Elements that show
// the data itself (a name, an error text) are not in it.
const keyed = new Map();

function resolve(vars) {
  if (!vars) return vars;
  const out = {};
  for (const [name, value] of Object.entries(vars)) {
    out[name] = value !== null && typeof value === 'object' && typeof value.key === 'string' ? t(value.key) : value;
  }
  return out;
}

// Sets a text that may come from a phone or a command: always as text, never as markup.
export function setText(element, text) {
  keyed.delete(element);
  put(element, text);
}

// Sets a text of the tables; a value given as {key} is itself a text of the tables.
export function setTextKey(element, key, vars) {
  keyed.set(element, { key, vars });
  put(element, t(key, resolve(vars)));
}

// After a language change: every element set with setTextKey shows its text in the new language.
export function retranslate() {
  for (const [element, { key, vars }] of keyed) put(element, t(key, resolve(vars)));
}

// Writes that would change nothing are skipped: a refresh that brings nothing new leaves the
// document alone, so the web view has nothing to lay out or paint.
export function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

export function setDisabled(element, disabled) {
  if (element.disabled !== disabled) element.disabled = disabled;
}

export function setChecked(element, checked) {
  if (element.checked !== checked) element.checked = checked;
}

// The value of a text field or a select.
export function setValue(element, value) {
  if (element.value !== value) element.value = value;
}

// A data-* attribute, by its dataset name.
export function setData(element, name, value) {
  if (element.dataset[name] !== value) element.dataset[name] = value;
}

const TOAST_MS = 2500;
const ERROR_TOAST_MS = 6500;

// One toast at a time; a new one replaces the old.
export function showToast(text, isError = false) {
  const toast = $('feedback');
  clearTimeout(state.toastTimer);
  setText(toast, text);
  toast.dataset.error = isError ? 'true' : 'false';
  toast.hidden = false;
  state.toastTimer = setTimeout(() => {
    toast.hidden = true;
    state.toastTimer = null;
  }, isError ? ERROR_TOAST_MS : TOAST_MS);
}
