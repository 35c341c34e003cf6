// The settings page: start-up, the refresh that keeps it in step with the agent, the General
// section, navigation and the page language. It keeps no settings of its own.
import '../style.css';
import { invoke, listen, errorText } from './bridge.js';
import {
  $, setText, setTextKey, setHidden, setDisabled, setChecked, setValue, setData, retranslate, showToast,
} from './dom.js';
import { LANGUAGES, pickLanguage, setTable, languageTag, direction, t } from './i18n.js';
import { state, app } from './state.js';
import { renderConnection, wireConnection, relabelDownloadDialog } from './qr.js';
import { pollPairing, requestShown, wirePairing } from './pairing.js';
import { loadDevices } from './devices.js';
import { renderAccount, renderUpdate, pollSignIn, wireAccount } from './account.js';
import { ticker } from './ticker.js';
import { startPhraseBreaks } from './phrases.js';

const REFRESH_MS = 5000;
const PAIRING_POLL_MS = 1000;
const SIGN_IN_POLL_MS = 2000;
const COVER_FADE_MS = 160;
const SECTION_OFFSET = 26;
const CURRENT_SECTION_SLACK = 28;
const MIN_END_SPACE = 32;

// Language

function buildLanguageOptions(selected) {
  const select = $('ui-language');
  const options = [new Option(t('general.systemDefault'), '')];
  for (const language of LANGUAGES) options.push(new Option(language.name, language.code));
  select.replaceChildren(...options);
  select.value = selected;
}

// Applies the language picked from a stored code (null: the web view's language).
function applyLanguage(stored) {
  const code = pickLanguage(stored, navigator.language);
  const select = $('ui-language');
  if (code === state.pageLanguage && select.options.length > 0) return;
  state.pageLanguage = code;
  setTable(code);
  const root = document.documentElement;
  root.lang = languageTag(code);
  root.dir = direction(code);
  document.title = t('meta.title');
  for (const element of document.querySelectorAll('[data-i18n]')) {
    setText(element, t(element.dataset.i18n));
  }
  for (const element of document.querySelectorAll('[data-i18n-html]')) {
    // Markup from the page's own tables only, never from data.
    element.innerHTML = t(element.dataset.i18nHtml);
  }
  for (const element of document.querySelectorAll('[data-i18n-aria]')) {
    element.setAttribute('aria-label', t(element.dataset.i18nAria));
  }
  const selected = select.options.length > 0 ? select.value : (stored ?? '');
  buildLanguageOptions(selected);
  retranslate();
  relabelDownloadDialog();
  state.devices.lastSignature = '';
  state.qr.lastPayload = '';
}

// Status

function asStatus(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

async function renderStatus(value) {
  const status = asStatus(value);
  if (!state.languageChangeInFlight) {
    state.storedLanguage = typeof status.ui_language === 'string' ? status.ui_language : null;
    applyLanguage(state.storedLanguage);
    const select = $('ui-language');
    setValue(select, state.storedLanguage ?? '');
    setDisabled(select, false);
  }

  renderAccount(status);

  const name = typeof status.computer_name === 'string' ? status.computer_name : '';
  const field = $('computer-name');
  if (!state.nameSaveInFlight && !state.nameEdited && document.activeElement !== field) {
    setValue(field, name);
  }
  setDisabled(field, state.nameSaveInFlight);
  const autostart = $('autostart');
  if (!state.autostartSaveInFlight) setChecked(autostart, status.autostart === true);
  setDisabled(autostart, state.autostartSaveInFlight);

  const version = typeof status.version === 'string' ? `v${status.version}` : '—';
  setText($('version'), version);
  setText($('app-version'), version);
  renderUpdate(status.update);

  if (name === '') setTextKey($('sidebar-computer-name'), 'nav.thisPc');
  else setText($('sidebar-computer-name'), name);

  const online = Array.isArray(status.connection_addresses) && status.connection_addresses.length > 0;
  const badge = $('network-state');
  setTextKey(badge, online ? 'toolbar.networkAvailable' : 'toolbar.networkUnavailable');
  setData(badge, 'available', online ? 'true' : 'false');

  await renderConnection(status);
}

async function loadStatus() {
  await renderStatus(await invoke('get_status'));
}

// Refresh

function reveal() {
  if (state.revealed) return;
  state.revealed = true;
  // The styles are brought up to date before switches may slide, so that what the first refresh
  // set is not animated later (when a hidden window shows).
  void document.documentElement.offsetWidth;
  document.documentElement.dataset.settled = 'true';
  const cover = $('startup-loading');
  cover.classList.add('is-ready');
  setTimeout(() => {
    cover.hidden = true;
  }, COVER_FADE_MS);
}

// One refresh at a time; a refresh asked for meanwhile is dropped.
async function refresh() {
  if (state.refreshInFlight) return;
  state.refreshInFlight = true;
  try {
    const results = await Promise.allSettled([loadStatus(), loadDevices(), pollPairing()]);
    const failure = results.find((r) => r.status === 'rejected');
    const banner = $('app-error');
    if (!failure) {
      setHidden(banner, true);
    } else {
      setTextKey(banner, 'feedback.refreshFailed', { error: errorText(failure.reason) });
      setHidden(banner, false);
      const badge = $('network-state');
      setTextKey(badge, 'toolbar.statusUnavailable');
      setData(badge, 'available', 'false');
      if (state.qr.lastPayload === '') setTextKey($('sidebar-qr-placeholder'), 'connection.qrUnavailable');
    }
  } finally {
    state.refreshInFlight = false;
    reveal();
  }
}

app.refresh = refresh;
app.loadStatus = loadStatus;
app.loadDevices = loadDevices;

// General section

async function saveComputerName() {
  const field = $('computer-name');
  state.nameSaveInFlight = true;
  field.disabled = true;
  const name = field.value.trim();
  try {
    await invoke('set_computer_name', { name });
    field.value = name;
    state.nameEdited = false;
    showToast(t('feedback.nameSaved'));
  } catch (error) {
    showToast(t('feedback.nameFailed', { error: errorText(error) }), true);
  }
  state.nameSaveInFlight = false;
  field.disabled = false;
  refresh();
}

async function saveAutostart() {
  const toggle = $('autostart');
  const enabled = toggle.checked;
  state.autostartSaveInFlight = true;
  toggle.disabled = true;
  try {
    await invoke('set_autostart', { enabled });
    showToast(t('feedback.autostartSaved'));
  } catch (error) {
    toggle.checked = !enabled;
    showToast(t('feedback.autostartFailed', { error: errorText(error) }), true);
  }
  state.autostartSaveInFlight = false;
  toggle.disabled = false;
}

async function saveLanguage() {
  const select = $('ui-language');
  const choice = select.value === '' ? null : select.value;
  state.languageChangeInFlight = true;
  select.disabled = true;
  try {
    await invoke('set_ui_language', { language: choice });
    state.storedLanguage = choice;
    applyLanguage(choice);
    select.value = choice ?? '';
  } catch (error) {
    select.value = state.storedLanguage ?? '';
    showToast(errorText(error), true);
  }
  state.languageChangeInFlight = false;
  select.disabled = false;
  refresh();
}

function wireGeneral() {
  const field = $('computer-name');
  field.addEventListener('input', () => {
    state.nameEdited = true;
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      field.blur();
    }
  });
  field.addEventListener('change', saveComputerName);
  $('autostart').addEventListener('change', saveAutostart);
  $('ui-language').addEventListener('change', saveLanguage);
}

// Navigation

function reducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function sections() {
  return [...document.querySelectorAll('.settings-section')];
}

function scrollToSection(id) {
  const area = $('settings-scroll');
  const section = document.getElementById(id);
  if (!section || !section.classList.contains('settings-section')) return;
  const top = area.scrollTop + section.getBoundingClientRect().top - area.getBoundingClientRect().top - SECTION_OFFSET;
  area.scrollTo({ top, behavior: reducedMotion() ? 'auto' : 'smooth' });
  document.getElementById(`${id}-title`)?.focus({ preventScroll: true });
}

function updateCurrentSection() {
  const area = $('settings-scroll');
  const areaTop = area.getBoundingClientRect().top;
  const all = sections();
  let current = all[0];
  for (const section of all) {
    if (section.getBoundingClientRect().top - areaTop <= CURRENT_SECTION_SLACK) current = section;
  }
  for (const link of document.querySelectorAll('.nav-item')) {
    if (current && link.getAttribute('href') === `#${current.id}`) {
      if (link.getAttribute('aria-current') !== 'location') link.setAttribute('aria-current', 'location');
    } else if (link.hasAttribute('aria-current')) {
      link.removeAttribute('aria-current');
    }
  }
}

function updateEndSpace() {
  const area = $('settings-scroll');
  const about = $('about');
  const space = Math.max(MIN_END_SPACE, area.clientHeight - about.offsetHeight - SECTION_OFFSET);
  if (area.style.getPropertyValue('--end-space') !== `${space}px`) area.style.setProperty('--end-space', `${space}px`);
  updateCurrentSection();
}

function wireNavigation() {
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('.nav-item, .section-link') : null;
    if (!link) return;
    const href = link.getAttribute('href') ?? '';
    if (!href.startsWith('#')) return;
    event.preventDefault();
    scrollToSection(href.slice(1));
  });
  const area = $('settings-scroll');
  area.addEventListener('scroll', updateCurrentSection, { passive: true });
  window.addEventListener('resize', updateCurrentSection);
  if (typeof ResizeObserver === 'function') {
    const observer = new ResizeObserver(updateEndSpace);
    observer.observe(area);
    for (const section of sections()) observer.observe(section);
  }
  updateEndSpace();
}

// Start-up

// What the elements that show data say until the first status arrives.
function showInitialTexts() {
  setTextKey($('sidebar-computer-name'), 'nav.thisPc');
  setTextKey($('sidebar-qr-placeholder'), 'nav.qrLoading');
  setTextKey($('network-state'), 'toolbar.checkingNetwork');
  setTextKey($('account-name'), 'account.guest');
  setTextKey($('account-description'), 'account.guestHint');
  setTextKey($('qr-computer-name'), 'connection.thisPc');
  renderUpdate(null);
}

function start() {
  startPhraseBreaks();
  wirePairing();
  showInitialTexts();
  applyLanguage(null);
  wireGeneral();
  wireConnection();
  wireAccount();
  wireNavigation();
  try {
    listen('agent://event', () => {
      refresh();
    });
  } catch {
    // Without events the timers still keep the page current.
  }
  // The three periodic tasks keep the grid of intervals started now, but set no timer while
  // they would skip their turn: a page at rest, or hidden, wakes only for what it must do.
  const started = performance.now();
  const timers = [
    ticker(started, REFRESH_MS, () => !document.hidden, () => refresh()),
    ticker(started, PAIRING_POLL_MS, () => !document.hidden && requestShown(), () => pollPairing().catch(() => {})),
    ticker(started, SIGN_IN_POLL_MS, () => state.account.signInPending, () => pollSignIn()),
  ];
  app.updateTimers = () => {
    for (const timer of timers) timer.update();
  };
  document.addEventListener('visibilitychange', () => {
    app.updateTimers();
    if (!document.hidden) refresh();
  });
  app.updateTimers();
  refresh();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
