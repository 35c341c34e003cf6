// Small DOM helpers shared by the sections.
import { state } from './state.js';

export function $(id) {
  return document.getElementById(id);
}

// Sets a text that may come from a phone or a command: always as text, never as markup.
export function setText(element, text) {
  const value = text == null ? '' : String(text);
  if (element.textContent !== value) element.textContent = value;
}

export function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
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
