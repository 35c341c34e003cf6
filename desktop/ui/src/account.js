// The Account section (sign-in through the system browser) and the update row of About.
import { invoke, errorText } from './bridge.js';
import { $, setText, setTextKey, setHidden, setDisabled, showToast } from './dom.js';
import { t } from './i18n.js';
import { state, app } from './state.js';

const PROVIDERS = ['google', 'apple'];
let lastStatus = null;

export function renderAccount(status) {
  lastStatus = status;
  const account = status.account !== null && typeof status.account === 'object' ? status.account : null;
  const configured = status.login_configured === true;
  const a = state.account;
  const name = account && typeof account.display_name === 'string' ? account.display_name : '';
  if (name === '') setTextKey($('account-name'), 'account.guest');
  else setText($('account-name'), name);
  if (account) {
    setTextKey($('account-description'), 'account.signedInWith', { provider: account.provider === 'google' ? 'Google' : 'Apple' });
  } else {
    setTextKey($('account-description'), 'account.guestHint');
  }
  for (const provider of PROVIDERS) {
    const button = $(`login-${provider}`);
    setHidden(button, account !== null);
    setDisabled(button, !configured || a.signInPending || a.actionInFlight);
  }
  const logout = $('logout');
  setHidden(logout, account === null);
  setDisabled(logout, a.actionInFlight);
  const cancel = $('cancel-login');
  setHidden(cancel, !a.signInPending);
  setDisabled(cancel, a.actionInFlight);
  setHidden($('login-unavailable'), configured);
}

// The sign-in poll runs only while a sign-in is pending.
function setSignInPending(pending) {
  state.account.signInPending = pending;
  app.updateTimers();
}

function rerenderAccount() {
  if (lastStatus) renderAccount(lastStatus);
}

async function signIn(provider) {
  const a = state.account;
  if (a.actionInFlight || a.signInPending) return;
  a.actionInFlight = true;
  setSignInPending(true);
  a.generation += 1;
  setTextKey($('login-status'), 'account.openingBrowser');
  rerenderAccount();
  await app.refresh();
  try {
    await invoke('begin_login', { provider });
    setTextKey($('login-status'), 'account.completeInBrowser');
  } catch (error) {
    setSignInPending(false);
    setText($('login-status'), errorText(error));
  }
  a.actionInFlight = false;
  rerenderAccount();
  app.refresh();
}

export async function pollSignIn() {
  const a = state.account;
  if (!a.signInPending || a.actionInFlight || a.pollInFlight) return;
  const generation = a.generation;
  a.pollInFlight = true;
  try {
    const done = await invoke('poll_login');
    if (done === true && generation === a.generation) {
      setSignInPending(false);
      setText($('login-status'), '');
      showToast(t('account.signedIn'));
      rerenderAccount();
      app.refresh();
    }
  } catch (error) {
    if (generation === a.generation) {
      setSignInPending(false);
      setText($('login-status'), errorText(error));
      try {
        await invoke('cancel_login');
      } catch {
        // The sign-in has failed already; nothing more to report.
      }
      rerenderAccount();
      app.refresh();
    }
  }
  a.pollInFlight = false;
}

async function continueAsGuest() {
  const a = state.account;
  if (a.actionInFlight) return;
  a.actionInFlight = true;
  setSignInPending(false);
  a.generation += 1;
  rerenderAccount();
  try {
    await invoke('cancel_login');
    setText($('login-status'), '');
  } catch (error) {
    showToast(errorText(error), true);
  }
  a.actionInFlight = false;
  rerenderAccount();
  app.refresh();
}

async function signOut() {
  const a = state.account;
  if (a.actionInFlight) return;
  a.actionInFlight = true;
  rerenderAccount();
  await app.refresh();
  try {
    await invoke('logout');
    setText($('login-status'), '');
    showToast(t('account.signedOut'));
  } catch (error) {
    showToast(errorText(error), true);
  }
  a.actionInFlight = false;
  rerenderAccount();
  app.refresh();
}

// Per update state: the status line's key and values, and the button's key.
const UPDATE_VIEWS = {
  ready: (u) => ['update.ready', { version: typeof u.version === 'string' ? u.version : '' }, 'update.restart'],
  checking: () => ['update.checking', null, 'update.working'],
  downloading: () => ['update.downloading', null, 'update.working'],
  up_to_date: () => ['update.upToDate', null, 'update.check'],
  error: (u) => ['update.failed', {
    error: typeof u.message === 'string' && u.message !== '' ? u.message : { key: 'update.unknownError' },
  }, 'update.check'],
};

export function renderUpdate(update) {
  const u = update !== null && typeof update === 'object' ? update : {};
  const view = Object.prototype.hasOwnProperty.call(UPDATE_VIEWS, u.state) ? UPDATE_VIEWS[u.state] : null;
  const [statusKey, statusVars, actionKey] = view ? view(u) : ['update.idle', null, 'update.check'];
  setTextKey($('update-status'), statusKey, statusVars);
  const button = $('update-action');
  setTextKey(button, actionKey);
  state.update.lastState = view ? u.state : 'idle';
  setDisabled(button, u.state === 'checking' || u.state === 'downloading' || state.update.actionInFlight);
}

async function runUpdateAction() {
  const up = state.update;
  if (up.actionInFlight) return;
  up.actionInFlight = true;
  const button = $('update-action');
  button.disabled = true;
  try {
    await invoke(up.lastState === 'ready' ? 'restart_to_update' : 'check_for_update');
  } catch (error) {
    showToast(t('update.failed', { error: errorText(error) }), true);
  }
  up.actionInFlight = false;
  button.disabled = up.lastState === 'checking' || up.lastState === 'downloading';
  app.refresh();
}

export function wireAccount() {
  for (const provider of PROVIDERS) {
    $(`login-${provider}`).addEventListener('click', () => signIn(provider));
  }
  $('cancel-login').addEventListener('click', continueAsGuest);
  $('logout').addEventListener('click', signOut);
  $('update-action').addEventListener('click', runUpdateAction);
}
