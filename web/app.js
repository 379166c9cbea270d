// The administration page for the terminal settings.
//
// Talks to the host only: POST /login with a user name and password, or
// with the admin token (or the token in the #token= fragment of the link the
// host prints), GET /session to recover the CSRF token, the user and the
// role after a reload, and POST /api with a JSON body and the X-CSRF-Token
// header for "ORVA.Core.Terminal" get/set version 2, "ORVA.Core.EventLog"
// get and list (the activity), and "ORVA.Host" pending/confirm/revert (the
// confirmation window of a change). The CSRF token lives in memory only; the
// session itself is the host's HttpOnly cookie. A viewer sees the settings
// read-only.
'use strict';

(() => {
  const TERMINAL_API = 'ORVA.Core.Terminal';
  const EVENTLOG_API = 'ORVA.Core.EventLog';
  const EVENTS_SHOWN = 10;
  const EVENTS_READ = 50;  // other events may sit between the telnet ones

  // The telnet switch events of the terminal module; the label is used only
  // when the event log gives no text.
  const TELNET_EVENTS = new Map([
    [0x11B00100, 'Telnet switched on'],
    [0x11B00101, 'Telnet switched off'],
    [0x11B00106, 'Telnet could not be switched on'],
    [0x11B00107, 'Telnet could not be switched off'],
  ]);

  const ERR_NOT_AUTHENTICATED = 1004;
  const ERR_TOO_MANY_REQUESTS = 1009;
  const ERR_NOT_PERMITTED = 1020;
  const ERR_CHANGE_PENDING = 1013;
  const ERR_NO_PENDING_CHANGE = 1014;
  const ERR_CHANGE_RESTORED = 1015;
  const ERR_CANNOT_SAVE_STATE = 1016;
  const ERR_CHANGES_STOPPED = 1023;
  const ACTIVITY_PAGE_ROWS = 10;
  const ERR_NETWORK = 0;
  const TERMINAL_ERR_GENERIC = 2401;
  const TERMINAL_ERR_BAD_PARAM = 2402;
  const TERMINAL_ERR_PORT_CONFLICT = 2403;

  const MODULE_MESSAGES = new Map([
    [TERMINAL_ERR_GENERIC, 'The change could not be applied.'],
    [TERMINAL_ERR_BAD_PARAM, 'Invalid value.'],
    [TERMINAL_ERR_PORT_CONFLICT, 'The port is used by another service.'],
  ]);

  // The HTTP status the host uses for each of its codes, for answers whose
  // body cannot be read.
  const CODE_OF_STATUS = new Map([
    [400, 1007],
    [401, 1004],
    [403, 1005],
    [404, 1001],
    [405, 1006],
    [408, 1010],
    [413, 1008],
    [429, 1009],
    [431, 1008],
    [500, 1012],
    [503, 1011],
  ]);

  const $ = (id) => document.getElementById(id);

  const ui = {
    loading: $('loading'),
    logout: $('logout'),
    login: $('login'),
    loginTitle: $('login-title'),
    loginForm: $('login-form'),
    loginMessage: $('login-message'),
    loginSubmit: $('login-submit'),
    token: $('token'),
    tokenError: $('token-error'),
    tokenHint: $('token-hint'),
    accountForm: $('account-form'),
    user: $('user'),
    password: $('password'),
    accountError: $('account-error'),
    accountSubmit: $('account-submit'),
    who: $('who'),
    whoUser: $('who-user'),
    whoRole: $('who-role'),
    terminalReadonly: $('terminal-readonly'),
    activityList: $('activity-list'),
    activityEmpty: $('activity-empty'),
    activityMessage: $('activity-message'),
    activityRefresh: $('activity-refresh'),
    activityFilter: $('activity-filter'),
    activityKind: $('activity-kind'),
    activityUser: $('activity-user'),
    activityNewer: $('activity-newer'),
    activityOlder: $('activity-older'),
    activityPage: $('activity-page'),
    panels: $('panels'),
    terminalTitle: $('terminal-title'),
    terminalForm: $('terminal-form'),
    terminalMessage: $('terminal-message'),
    terminalDrift: $('terminal-drift'),
    terminalStatus: $('terminal-status'),
    apply: $('apply'),
    discard: $('discard'),
    sshPortHint: $('ssh-port-hint'),
    cipherHint: $('ssh-hw-acc-cipher-only-hint'),
    eventsList: $('events-list'),
    eventsEmpty: $('events-empty'),
    eventsMessage: $('events-message'),
    eventsRefresh: $('events-refresh'),
    confirm: $('confirm'),
    confirmList: $('confirm-list'),
    confirmCancel: $('confirm-cancel'),
    pending: $('pending'),
    pendingTitle: $('pending-title'),
    pendingHint: $('pending-hint'),
    pendingWhat: $('pending-what'),
    pendingCountdown: $('pending-countdown'),
    pendingMessage: $('pending-message'),
    pendingKeep: $('pending-keep'),
    pendingUndo: $('pending-undo'),
    pendingResult: $('pending-result'),
    pendingAnnounce: $('pending-announce'),
  };

  // Each "set" parameter, its control and the error line beside it.
  const fields = {
    enable_ssh: {input: $('enable-ssh'), error: $('enable-ssh-error')},
    enable_telnet: {input: $('enable-telnet'), error: $('enable-telnet-error')},
    ssh_port: {input: $('ssh-port'), error: $('ssh-port-error')},
    ssh_hw_acc_cipher_only: {
      input: $('ssh-hw-acc-cipher-only'),
      error: $('ssh-hw-acc-cipher-only-error'),
    },
  };

  const PORT_HINT = ui.sshPortHint.textContent;
  const PORT_HINT_SSH_OFF = 'Switch the SSH shell on to change its port.';
  const CIPHER_HINT = ui.cipherHint.textContent;
  const CIPHER_HINT_UNSUPPORTED =
      'Not available: this appliance\'s processor has no hardware-accelerated ciphers.';

  let csrf = null;
  let current = null;  // the last "get" version 2 answer
  let busy = false;
  let owner = null;  // {user, role} of the session
  let activityPage = 1;
  let pendingChange = null;  // the host's pending change, with `until` (ms, this clock)
  let pendingTimer = null;
  let stoppedChange = null;  // the host's "stopped" while an undo failed or cannot be made

  class ApiError extends Error {
    constructor(code, data, retryAfter) {
      super(`error ${code}`);
      this.code = code;
      this.data = data === undefined ? null : data;  // the module's reason, where it gives one
      this.retryAfter = retryAfter;  // seconds to wait, with ERR_TOO_MANY_REQUESTS
    }
  }

  function tooManyText(error) {
    const wait = Number.isInteger(error.retryAfter) && error.retryAfter > 0 ?
        `${error.retryAfter} second${error.retryAfter === 1 ? '' : 's'}` :
        'a minute';
    return `Too many failed attempts. Wait ${wait}, then try again.`;
  }

  function describeError(code) {
    switch (code) {
      case ERR_NETWORK:
        return 'The appliance cannot be reached. Check the connection, then try again.';
      case 1001:
      case 1002:
      case 1003:
        return 'This appliance does not offer this function.';
      case 1005:
        return 'The request was refused. Reload the page, then try again.';
      case 1006:
      case 1007:
        return 'The appliance did not understand the request.';
      case 1008:
        return 'The request is too large.';
      case ERR_TOO_MANY_REQUESTS:
        return 'Too many requests. Wait a moment, then try again.';
      case 1010:
        return 'The appliance took too long to answer. Try again.';
      case 1011:
        return 'The appliance is busy. Try again in a moment.';
      case 1012:
        return 'The appliance could not complete the request (internal error).';
      case ERR_NOT_PERMITTED:
        return 'Your role may not change settings.';
      case ERR_CHANGE_PENDING:
        return 'An earlier change waits for its confirmation: keep or undo it first.';
      case ERR_NO_PENDING_CHANGE:
        return 'No change waits for a confirmation.';
      case ERR_CHANGE_RESTORED:
        return 'The change was undone already: the previous settings are back.';
      case ERR_CANNOT_SAVE_STATE:
        return 'The appliance could not save its settings before the change: nothing was changed.';
      case 1021:
        return 'After the change the SSH daemon did not answer on its port: the change was undone.';
      case 1022:
        return 'The change did not take effect on the machine: it was undone.';
      case ERR_CHANGES_STOPPED:
        return 'Changes are stopped: the previous settings of an earlier change could not be ' +
            'restored yet.';
      case 1024:
        return 'The activity record could not be written: nothing was changed.';
      default:
        return MODULE_MESSAGES.get(code) || `The request failed (error ${code}).`;
    }
  }

  // One request to the host; resolves to the answer's data, rejects with an
  // ApiError carrying the host's or the module's code (0: no answer).
  async function request(method, path, body) {
    const headers = {'Accept': 'application/json'};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (csrf) headers['X-CSRF-Token'] = csrf;
    let answer;
    try {
      answer = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (e) {
      throw new ApiError(ERR_NETWORK);
    }
    let json = null;
    try {
      json = await answer.json();
    } catch (e) {
      json = null;
    }
    if (json && json.success === true) return json.data;
    if (json && json.error && Number.isInteger(json.error.code))
      throw new ApiError(json.error.code, json.error.data, json.retry_after);
    throw new ApiError(CODE_OF_STATUS.get(answer.status) || 1012);
  }

  function callApi(api, version, method, params) {
    return request('POST', '/api', Object.assign({api, version, method}, params || {}));
  }

  // ---- Views --------------------------------------------------------------

  function isLiveRegion(element) {
    const role = element.getAttribute('role');
    return role === 'alert' || role === 'status' || element.hasAttribute('aria-live');
  }

  // Shows `text` in `element`, or empties it. A live region stays in the
  // page while empty (the style collapses it), so that screen readers
  // announce what is put in it; anything else is hidden while empty.
  function showMessage(element, text) {
    element.textContent = text || '';
    if (!isLiveRegion(element)) element.hidden = !text;
  }

  const isBusy = (button) => button.getAttribute('aria-disabled') === 'true';

  // A button that is busy stays focusable and announced as unavailable;
  // presses meanwhile are ignored (see onPress), so focus never drops to
  // the page as it would from a disabled button.
  function setButtonBusy(button, isBusy) {
    button.setAttribute('aria-disabled', isBusy ? 'true' : 'false');
  }

  function onPress(button, action) {
    button.addEventListener('click', (event) => {
      if (isBusy(button)) {
        event.preventDefault();
        return;
      }
      action(event);
    });
  }

  // The field `input` marked wrong with `text` in its linked error line.
  function markInvalid(input, errorLine, text) {
    showMessage(errorLine, text);
    if (text) {
      input.setAttribute('aria-invalid', 'true');
    } else {
      input.removeAttribute('aria-invalid');
    }
  }

  // The hint names the token file this host really uses, as it says.
  async function showTokenFile() {
    try {
      const data = await request('GET', '/login');
      if (data && typeof data.token_file === 'string' && data.token_file !== '') {
        ui.tokenHint.textContent = 'On its first start the host prints a link that logs in ' +
            'directly. The token is also in ' + data.token_file + '.';
      }
    } catch (e) {
      // The general hint stays.
    }
  }

  function showLogin(message) {
    showTokenFile();
    csrf = null;
    current = null;
    busy = false;
    setOwner(null);
    if (ui.confirm.open) ui.confirm.close('cancel');
    hidePending('');
    stoppedChange = null;
    ui.loading.hidden = true;
    ui.panels.hidden = true;
    ui.logout.hidden = true;
    ui.login.hidden = false;
    showMessage(ui.loginMessage, message);
    markInvalid(ui.token, ui.tokenError, '');
    markInvalid(ui.user, ui.accountError, '');
    ui.password.removeAttribute('aria-invalid');
    setButtonBusy(ui.loginSubmit, false);
    ui.token.readOnly = false;
    ui.token.value = '';
    enableAccountForm(true);
    ui.password.value = '';
    // A message (expired, logged out) is read first; the fields follow it.
    if (message) {
      ui.loginMessage.focus();
    } else {
      ui.user.focus();
    }
  }

  async function showPanels() {
    ui.loading.hidden = true;
    ui.login.hidden = true;
    ui.panels.hidden = false;
    ui.logout.hidden = false;
    showMessage(ui.terminalMessage, '');
    ui.terminalStatus.textContent = '';
    ui.terminalTitle.focus();
    activityPage = 1;
    await Promise.all([loadTerminal(), loadEvents(), loadActivity(), loadPending()]);
    document.dispatchEvent(new CustomEvent('orva:panels'));
  }

  // Every failed call ends here: an expired session goes back to login and
  // reports true; anything else is for the caller to show.
  function sessionLost(error) {
    if (error.code !== ERR_NOT_AUTHENTICATED || csrf === null) return false;
    showLogin('Your session has expired or was ended (an administrator, a changed password ' +
              'or account, a new token). Log in again.');
    return true;
  }

  // ---- Login --------------------------------------------------------------

  // While a login is under way its field is read-only and its button
  // ignores presses: both keep the focus.
  async function login(token) {
    ui.login.hidden = false;
    ui.loading.hidden = true;
    setButtonBusy(ui.loginSubmit, true);
    ui.token.readOnly = true;
    showMessage(ui.loginMessage, '');
    markInvalid(ui.token, ui.tokenError, '');
    try {
      const data = await request('POST', '/login', {token});
      csrf = data.csrf;
      setOwner(data);
    } catch (e) {
      let text = describeError(e.code);
      if (e.code === ERR_NOT_AUTHENTICATED) text = 'The token is not correct.';
      if (e.code === ERR_TOO_MANY_REQUESTS) text = tooManyText(e);
      showTokenRefused(token, text);
      return;
    }
    ui.token.value = '';
    ui.token.readOnly = false;
    setButtonBusy(ui.loginSubmit, false);
    await showPanels();
  }

  // The token stays in its field, selected, for correction; the error is
  // linked to the field and announced.
  function showTokenRefused(token, text) {
    showLogin('');
    ui.token.value = token;
    markInvalid(ui.token, ui.tokenError, text);
    ui.token.focus();
    ui.token.select();
  }

  // ---- Accounts -----------------------------------------------------------

  const ROLE_NAMES = new Map([['administrator', 'Administrator'], ['viewer', 'Viewer']]);

  function setOwner(data) {
    owner = data && data.user ? {user: data.user, role: data.role} : null;
    ui.who.hidden = owner === null;
    ui.whoUser.textContent = owner ? owner.user : '';
    ui.whoRole.textContent = owner ? ROLE_NAMES.get(owner.role) || owner.role : '';
    ui.terminalReadonly.hidden = owner === null || owner.role === 'administrator';
    updateControls();
  }

  function mayChange() {
    return owner !== null && owner.role === 'administrator';
  }

  // Read-only while the login is under way, so that the focus stays.
  function enableAccountForm(enabled) {
    ui.user.readOnly = !enabled;
    ui.password.readOnly = !enabled;
    setButtonBusy(ui.accountSubmit, !enabled);
  }

  async function loginWithPassword(user, password) {
    enableAccountForm(false);
    showMessage(ui.loginMessage, '');
    markInvalid(ui.user, ui.accountError, '');
    ui.password.removeAttribute('aria-invalid');
    try {
      const data = await request('POST', '/login', {user, password});
      csrf = data.csrf;
      setOwner(data);
    } catch (e) {
      let text = describeError(e.code);
      if (e.code === ERR_NOT_AUTHENTICATED) {
        text = 'The user name or password is not correct, or the account may not log in here.';
      }
      if (e.code === ERR_TOO_MANY_REQUESTS) text = tooManyText(e);
      enableAccountForm(true);
      ui.password.value = '';
      markInvalid(ui.user, ui.accountError, text);
      if (e.code === ERR_NOT_AUTHENTICATED) ui.password.setAttribute('aria-invalid', 'true');
      ui.password.focus();
      return;
    }
    ui.password.value = '';
    enableAccountForm(true);
    await showPanels();
  }

  // The link the host prints carries the token in the fragment, which the
  // browser never sends; take it and drop it from the address bar and the
  // history before anything else.
  function takeTokenFromFragment() {
    if (!location.hash.startsWith('#')) return null;
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    if (token === null) return null;
    history.replaceState(history.state, '', location.pathname + location.search);
    return token;
  }

  async function start() {
    const token = takeTokenFromFragment();
    if (token !== null) {
      await login(token);
      return;
    }
    try {
      const data = await request('GET', '/session');
      csrf = data.csrf;
      setOwner(data);
    } catch (e) {
      showLogin(e.code === ERR_NOT_AUTHENTICATED ? '' : describeError(e.code));
      return;
    }
    await showPanels();
  }

  async function logout() {
    try {
      await request('POST', '/logout', {});
    } catch (e) {
      // The session is gone either way once the page forgets its token.
    }
    showLogin('You are logged out.');
  }

  // ---- Terminal panel -----------------------------------------------------

  function clearFieldErrors() {
    for (const field of Object.values(fields)) showFieldError(field, '');
  }

  function showFieldError(field, text) {
    markInvalid(field.input, field.error, text);
  }

  // Enables each control as the current state and the form allow: the port
  // only counts while the SSH shell is to be on, the cipher option only when
  // the processor supports it.
  function updateControls() {
    const editable =
        current !== null && mayChange() && pendingChange === null && stoppedChange === null;
    const ready = editable && !busy;
    const sshOn = fields.enable_ssh.input.checked;
    const cipherSupported = current !== null && current.ssh_hw_acc_cipher_support === true;
    fields.enable_ssh.input.disabled = !ready;
    fields.enable_telnet.input.disabled = !ready;
    fields.ssh_port.input.disabled = !ready || !sshOn;
    fields.ssh_hw_acc_cipher_only.input.disabled = !ready || !cipherSupported;
    // Busy, Apply keeps the focus it was pressed with.
    ui.apply.disabled = !editable;
    setButtonBusy(ui.apply, busy);
    ui.discard.disabled = !ready;
    // A viewer reads the settings: buttons that only change them would be
    // faded noise.
    const viewer = owner !== null && !mayChange();
    ui.apply.hidden = viewer;
    ui.discard.hidden = viewer;
    ui.terminalForm.classList.toggle('form-readonly', current !== null && !editable);
    ui.sshPortHint.textContent = current !== null && !sshOn ? PORT_HINT_SSH_OFF : PORT_HINT;
    ui.cipherHint.textContent =
        current !== null && !cipherSupported ? CIPHER_HINT_UNSUPPORTED : CIPHER_HINT;
    ui.terminalForm.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  function fillForm(state) {
    fields.enable_ssh.input.checked = state.enable_ssh === true;
    fields.enable_telnet.input.checked = state.enable_telnet === true;
    fields.ssh_port.input.value = String(state.ssh_port);
    fields.ssh_hw_acc_cipher_only.input.checked = state.ssh_hw_acc_cipher_only === true;
    updateControls();
  }

  async function loadTerminal() {
    try {
      current = await callApi(TERMINAL_API, 2, 'get');
    } catch (e) {
      if (sessionLost(e)) return false;
      current = null;
      updateControls();
      // A module code here is about reading, not about a change.
      const reason = MODULE_MESSAGES.has(e.code) ? '' : ` ${describeError(e.code)}`;
      showMessage(ui.terminalMessage, `The settings could not be read.${reason}`);
      return false;
    }
    fillForm(current);
    loadDrift();
    return true;
  }

  // What the platform sees running that differs from the settings (a port
  // edited by hand without a restart, a unit disabled while it runs, ...).
  // A status that cannot be read shows nothing: the settings still stand.
  async function loadDrift() {
    let drift = [];
    try {
      drift = (await callApi('ORVA.Host', 1, 'status')).drift || [];
    } catch (e) {
      if (sessionLost(e)) return;
    }
    // The region stays in the page while empty, so filling it is announced.
    if (drift.length === 0) {
      ui.terminalDrift.replaceChildren();
      return;
    }
    const intro = document.createElement('p');
    intro.textContent = 'The machine does not run what its settings say:';
    const list = document.createElement('ul');
    list.append(...drift.map((item) => {
      const line = document.createElement('li');
      line.textContent = `${item.subject}: ${item.reason}`;
      return line;
    }));
    ui.terminalDrift.replaceChildren(intro, list);
  }

  // The "set" parameters for what differs from the current state, or
  // {invalid: name} for a control holding a value that cannot be sent.
  function collectChanges() {
    const params = {};
    const sshWanted = fields.enable_ssh.input.checked;
    if (sshWanted !== current.enable_ssh) params.enable_ssh = sshWanted;
    const telnetWanted = fields.enable_telnet.input.checked;
    if (telnetWanted !== current.enable_telnet) params.enable_telnet = telnetWanted;
    if (sshWanted) {
      const text = fields.ssh_port.input.value.trim();
      if (!/^[0-9]{1,5}$/.test(text)) return {invalid: 'ssh_port'};
      const port = Number(text);
      if (port < 1 || port > 65535) return {invalid: 'ssh_port'};
      if (port !== current.ssh_port) params.ssh_port = port;
    }
    if (current.ssh_hw_acc_cipher_support === true) {
      const only = fields.ssh_hw_acc_cipher_only.input.checked;
      if (only !== current.ssh_hw_acc_cipher_only) params.ssh_hw_acc_cipher_only = only;
    }
    return {params};
  }

  function confirmChanges(warnings) {
    ui.confirmList.replaceChildren(...warnings.map((text) => {
      const item = document.createElement('li');
      item.textContent = text;
      return item;
    }));
    ui.confirm.returnValue = '';
    return new Promise((resolve) => {
      ui.confirm.addEventListener(
          'close', () => resolve(ui.confirm.returnValue === 'apply'), {once: true});
      ui.confirm.showModal();
      // The safe answer has the focus: Enter alone changes nothing.
      ui.confirmCancel.focus();
    });
  }

  function warningsFor(params) {
    const warnings = [];
    if (params.enable_telnet === true) {
      warnings.push(
          'Telnet sends passwords and everything typed in the clear: anyone on ' +
          'the network path can read them. Prefer SSH.');
    }
    if (params.ssh_port !== undefined) {
      warnings.push(
          `The next SSH connection must use port ${params.ssh_port}. ` +
          'Check that clients and firewalls allow it.');
    }
    return warnings;
  }

  // The parameters whose wanted value the state read after the change does
  // not show, i.e. the changes that did not take effect.
  function notApplied(params, state) {
    return Object.keys(params).filter((name) => state === null || state[name] !== params[name]);
  }

  function showApplyError(code, params) {
    const failed = notApplied(params, current);
    const text = describeError(code);
    ui.terminalStatus.textContent = 'Not every change was applied.';
    if (!MODULE_MESSAGES.has(code)) {
      showMessage(ui.terminalMessage, text);
      return;
    }
    if (code === TERMINAL_ERR_PORT_CONFLICT && params.ssh_port !== undefined) {
      showFieldError(fields.ssh_port, text);
      fields.ssh_port.input.value = String(params.ssh_port);
      for (const name of failed) {
        if (name !== 'ssh_port') showFieldError(fields[name], 'Not applied.');
      }
    } else if (failed.length > 0) {
      for (const name of failed) {
        showFieldError(fields[name], text);
        if (name === 'ssh_port') fields.ssh_port.input.value = String(params.ssh_port);
      }
    } else {
      showMessage(ui.terminalMessage, text);
    }
    const first = failed.map((name) => fields[name].input).find((input) => !input.disabled);
    if (first) first.focus();
  }

  async function apply(event) {
    event.preventDefault();
    if (busy || current === null) return;
    clearFieldErrors();
    showMessage(ui.terminalMessage, '');
    ui.terminalStatus.textContent = '';

    const {params, invalid} = collectChanges();
    if (invalid) {
      showFieldError(fields[invalid], 'Invalid value: enter a port number from 1 to 65535.');
      fields[invalid].input.focus();
      return;
    }
    if (Object.keys(params).length === 0) {
      ui.terminalStatus.textContent = 'No changes to apply.';
      return;
    }
    const warnings = warningsFor(params);
    if (warnings.length > 0 && !(await confirmChanges(warnings))) {
      ui.terminalStatus.textContent = 'Nothing was changed.';
      return;
    }

    busy = true;
    updateControls();
    ui.terminalStatus.textContent = 'Applying…';
    let failure = null;
    try {
      await callApi(TERMINAL_API, 2, 'set', withConfirmWindow(params));
    } catch (e) {
      failure = e;
    }
    if (failure !== null && sessionLost(failure)) return;
    busy = false;
    const reloaded = await loadTerminal();
    if (csrf === null) return;  // the session ended while reloading
    if (failure === null) {
      await loadPending();
      ui.terminalStatus.textContent = !reloaded ? '' :
          pendingChange !== null ? APPLIED_PENDING : 'Settings applied.';
    } else {
      showApplyError(failure.code, params);
    }
    if (params.enable_telnet !== undefined) await loadEvents();
    await loadActivity();
    document.dispatchEvent(new CustomEvent('orva:changed'));
  }

  function discard() {
    if (current === null) return;
    clearFieldErrors();
    showMessage(ui.terminalMessage, '');
    ui.terminalStatus.textContent = '';
    fillForm(current);
  }

  // ---- Confirmation window ------------------------------------------------
  //
  // A change that could lock the administrator out (SSH, its port, its
  // ciphers, telnet) is applied with a confirmation window: the host undoes
  // it unless "Keep these settings" confirms it in time.

  const HOST_API = 'ORVA.Host';
  const CONFIRM_WINDOW_SECONDS = 90;
  const WINDOWED_PARAMS = ['enable_ssh', 'enable_telnet', 'ssh_port', 'ssh_hw_acc_cipher_only'];
  const EXPIRY_CHECKS = 10;  // answers awaited after the countdown ends, a second apart
  const STOPPED_CHECKS = 150;  // two seconds apart: the host's retries back off to 60 s
  // Seconds left at which the time is announced, besides when the bar
  // appears; never every second.
  const ANNOUNCE_AT = [60, 30, 10];
  const PENDING_TITLE = ui.pendingTitle.textContent;
  const PENDING_TITLE_VIEWER = 'New settings wait for an administrator';
  const PENDING_HINT = ui.pendingHint.textContent;
  const PENDING_HINT_VIEWER = 'An administrator who changed them keeps them once a new SSH ' +
      'login works. Without a confirmation the previous settings come back by themselves.';
  const APPLIED_PENDING =
      'Settings applied for now: they are kept only once you confirm them above.';

  function withConfirmWindow(params) {
    if (!WINDOWED_PARAMS.some((name) => params[name] !== undefined)) return params;
    return Object.assign({confirm_window: CONFIRM_WINDOW_SECONDS}, params);
  }

  function describePendingParams(params) {
    const onOff = (value) => (value ? 'on' : 'off');
    const parts = [];
    if (params.enable_ssh !== undefined) parts.push(`SSH shell ${onOff(params.enable_ssh)}`);
    if (params.ssh_port !== undefined) parts.push(`SSH port ${params.ssh_port}`);
    if (params.ssh_hw_acc_cipher_only !== undefined) {
      parts.push(`only hardware-accelerated SSH ciphers ${onOff(params.ssh_hw_acc_cipher_only)}`);
    }
    if (params.enable_telnet !== undefined) parts.push(`Telnet ${onOff(params.enable_telnet)}`);
    if (params.profile !== undefined) parts.push(`SSH hardening profile "${params.profile}"`);
    return parts.length > 0 ? `Changed: ${parts.join(', ')}.` : 'Settings were changed.';
  }

  function secondsLeft() {
    return Math.max(0, Math.ceil((pendingChange.until - Date.now()) / 1000));
  }

  function showPending(change) {
    const shown = pendingChange !== null && pendingChange.id === change.id;
    const announced = shown ? pendingChange.announced : null;
    pendingChange = Object.assign({}, change, {until: Date.now() + change.remaining * 1000});
    ui.pendingWhat.textContent = describePendingParams(change.params || {});
    showMessage(ui.pendingMessage, '');
    showMessage(ui.pendingResult, '');
    ui.pendingKeep.disabled = !mayChange();
    ui.pendingUndo.disabled = !mayChange();
    ui.pendingKeep.hidden = !mayChange();
    ui.pendingUndo.hidden = !mayChange();
    ui.pendingTitle.textContent = mayChange() ? PENDING_TITLE : PENDING_TITLE_VIEWER;
    ui.pendingHint.textContent = mayChange() ? PENDING_HINT : PENDING_HINT_VIEWER;
    setButtonBusy(ui.pendingKeep, false);
    setButtonBusy(ui.pendingUndo, false);
    ui.pending.hidden = false;
    if (announced === null) {
      // The time left, said once as the bar appears.
      pendingChange.announced = secondsLeft();
      showMessage(ui.pendingAnnounce,
                  `${ui.pendingTitle.textContent}: ${comeBackIn(pendingChange.announced)}`);
    } else {
      pendingChange.announced = announced;
    }
    countDown();
    if (pendingTimer === null) pendingTimer = setInterval(countDown, 1000);
    updateControls();
    if (!shown) ui.pendingTitle.focus();
  }

  // Who may keep the change: the reader, or, for a viewer, an administrator.
  function unlessKept() {
    return mayChange() ? 'unless you keep these' : 'unless an administrator keeps them';
  }

  function comeBackIn(seconds) {
    return `the previous settings come back in ${seconds} seconds ${unlessKept()}.`;
  }

  // Removes the bar and shows `result` where it was. The result line is
  // announced; it takes the focus when the focus was in the bar (a
  // keyboard user pressed Keep or Undo, or waited there) or nowhere, so
  // that nobody starts again from the top of the page.
  function hidePending(result) {
    const active = document.activeElement;
    const focusWasInBar = ui.pending.contains(active) || active === null ||
        active === document.body || active === ui.pendingResult;
    const wasShown = pendingChange !== null;
    if (pendingTimer !== null) clearInterval(pendingTimer);
    pendingTimer = null;
    pendingChange = null;
    ui.pending.hidden = true;
    showMessage(ui.pendingAnnounce, '');
    showMessage(ui.pendingResult, result);
    updateControls();
    if (result && wasShown && focusWasInBar) ui.pendingResult.focus();
  }

  function countDown() {
    if (pendingChange === null) return;
    const left = secondsLeft();
    ui.pendingCountdown.textContent = left > 0 ?
        `The previous settings come back in ${left} s ${unlessKept()}.` :
        'Restoring the previous settings…';
    const mark = ANNOUNCE_AT.find((at) => left <= at && left > 0 && pendingChange.announced > at);
    if (mark !== undefined) {
      pendingChange.announced = left;
      showMessage(ui.pendingAnnounce, `${left} seconds left: ${comeBackIn(left)}`);
    }
    if (left === 0 && !pendingChange.settling) {
      pendingChange.settling = true;
      awaitExpiry();
    }
  }

  // After the countdown: asks the host until it has restored the change.
  async function awaitExpiry() {
    const id = pendingChange.id;
    for (let i = 0; i < EXPIRY_CHECKS; ++i) {
      if (pendingChange === null || pendingChange.id !== id) return;
      if (!(await loadPending())) return;
      if (pendingChange === null) return;
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }

  // Reads the pending change and shows it, or what became of the one shown.
  // False when the host could not be asked.
  async function loadPending() {
    let data;
    try {
      data = await callApi(HOST_API, 1, 'pending');
    } catch (e) {
      if (!sessionLost(e) && pendingChange !== null) {
        showMessage(ui.pendingMessage, describeError(e.code));
      }
      return false;
    }
    if (data.pending) {
      showPending(data);
    } else if (data.stopped) {
      showStopped(data);
    } else if (pendingChange !== null || stoppedChange !== null) {
      await settled(data.last);
    }
    return true;
  }

  // The undo of the change failed (the host tries again by itself) or what
  // to restore cannot be read: said once, never as restored, and watched
  // until the host reports the change settled.
  function showStopped(data) {
    const first = stoppedChange === null;
    stoppedChange = data.stopped;
    if (!first) return;
    const reason = stoppedChange.reason ? ` (${stoppedChange.reason})` : '';
    hidePending(data.last === 'undo failed' ?
                    `The previous settings could not be restored${reason}. The host tries ` +
                        'again by itself; no other change can be made meanwhile.' :
                    `The previous settings cannot be restored${reason}. No other change can ` +
                        'be made until the change is kept or undone.');
    ui.terminalStatus.textContent = '';
    loadTerminal();
    watchStopped(stoppedChange.id);
  }

  async function watchStopped(id) {
    for (let i = 0; i < STOPPED_CHECKS; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 2000));
      if (stoppedChange === null || stoppedChange.id !== id) return;
      await loadPending();
    }
  }

  async function settled(last) {
    const wasStopped = stoppedChange !== null;
    stoppedChange = null;
    if (wasStopped) {
      showMessage(ui.pendingResult, last === 'kept' ?
          'The change was kept as it is: its previous settings could not be restored.' :
          'The previous settings were restored.');
      document.dispatchEvent(new CustomEvent('orva:settled'));
      await Promise.all([loadTerminal(), loadEvents(), loadActivity()]);
      return;
    }
    if (last === 'confirmed') {
      hidePending('The new settings are kept.');
      if (ui.terminalStatus.textContent === APPLIED_PENDING) {
        ui.terminalStatus.textContent = 'Settings applied and kept.';
      }
      await loadActivity();
      return;
    }
    hidePending(last === 'expired' ?
                    'The new settings were not confirmed in time: the previous settings ' +
                        'were restored.' :
                    'The previous settings were restored.');
    ui.terminalStatus.textContent = '';
    document.dispatchEvent(new CustomEvent('orva:settled'));
    await Promise.all([loadTerminal(), loadEvents(), loadActivity()]);
  }

  async function decidePending(method) {
    if (pendingChange === null) return;
    setButtonBusy(ui.pendingKeep, true);
    setButtonBusy(ui.pendingUndo, true);
    let answer;
    try {
      answer = await callApi(HOST_API, 1, method, {id: pendingChange.id});
    } catch (e) {
      if (sessionLost(e)) return;
      if (e.code === ERR_CHANGE_RESTORED || e.code === ERR_NO_PENDING_CHANGE) {
        await loadPending();
        if (pendingChange !== null) await settled('expired');
        return;
      }
      showMessage(ui.pendingMessage, describeError(e.code));
      setButtonBusy(ui.pendingKeep, false);
      setButtonBusy(ui.pendingUndo, false);
      return;
    }
    if (answer && answer.restored === false) {
      await loadPending();  // stopped: says so
      return;
    }
    await settled(method === 'confirm' ? 'confirmed' : 'undone');
  }

  // ---- Events -------------------------------------------------------------

  function formatTime(seconds) {
    const date = new Date(seconds * 1000);
    return date.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'medium'});
  }

  function renderEvents(events) {
    const telnet = events.filter((e) => TELNET_EVENTS.has(e.event_id)).slice(0, EVENTS_SHOWN);
    ui.eventsList.replaceChildren(...telnet.map((e) => {
      const item = document.createElement('li');
      item.className = 'event';
      const time = document.createElement('time');
      time.dateTime = new Date(e.time * 1000).toISOString();
      time.textContent = formatTime(e.time);
      const text = document.createElement('span');
      text.className = 'event-message';
      text.textContent = e.message || TELNET_EVENTS.get(e.event_id);
      item.append(time, text);
      return item;
    }));
    ui.eventsEmpty.hidden = telnet.length > 0;
  }

  async function loadEvents() {
    setButtonBusy(ui.eventsRefresh, true);
    try {
      const data = await callApi(EVENTLOG_API, 1, 'get', {limit: EVENTS_READ});
      showMessage(ui.eventsMessage, '');
      renderEvents(data.events || []);
    } catch (e) {
      if (sessionLost(e)) return;
      ui.eventsList.replaceChildren();
      ui.eventsEmpty.hidden = true;
      showMessage(ui.eventsMessage, `The event log could not be read. ${describeError(e.code)}`);
    } finally {
      setButtonBusy(ui.eventsRefresh, false);
    }
  }

  // ---- Activity -----------------------------------------------------------

  function renderActivity(data) {
    const rows = data.rows || [];
    ui.activityList.replaceChildren(...rows.map((row) => {
      const item = document.createElement('li');
      item.className = 'activity-entry';
      if (row.code !== 0) item.classList.add('activity-refused');
      const time = document.createElement('time');
      time.dateTime = new Date(row.time * 1000).toISOString();
      time.textContent = formatTime(row.time);
      const {what, detail} = window.OrvaActivity.describe(row, describeError);
      const whatText = document.createElement('span');
      whatText.className = 'activity-what';
      whatText.textContent = what;
      const detailText = document.createElement('span');
      detailText.className = 'activity-detail';
      detailText.textContent = [detail, row.address ? `from ${row.address}` : '']
                                   .filter(Boolean)
                                   .join(' · ');
      item.append(time, whatText, detailText);
      return item;
    }));
    ui.activityEmpty.hidden = rows.length > 0;
    const pages = Math.max(1, Math.ceil((data.total || 0) / ACTIVITY_PAGE_ROWS));
    ui.activityPage.textContent = `Page ${activityPage} of ${pages}`;
    // At either end the button stays focusable (a disabled one would drop
    // the focus of the user who just pressed it) and does nothing.
    setButtonBusy(ui.activityNewer, activityPage <= 1);
    setButtonBusy(ui.activityOlder, activityPage >= pages);
  }

  async function loadActivity() {
    setButtonBusy(ui.activityRefresh, true);
    const params = {page: activityPage, limit: ACTIVITY_PAGE_ROWS};
    if (ui.activityKind.value) params.kind = ui.activityKind.value;
    const user = ui.activityUser.value.trim();
    if (user) params.user = user;
    try {
      renderActivity(await callApi(EVENTLOG_API, 1, 'list', params));
      showMessage(ui.activityMessage, '');
    } catch (e) {
      if (sessionLost(e)) return;
      ui.activityList.replaceChildren();
      ui.activityEmpty.hidden = true;
      showMessage(ui.activityMessage, `The activity could not be read. ${describeError(e.code)}`);
    } finally {
      setButtonBusy(ui.activityRefresh, false);
    }
  }

  function showActivityPage(page) {
    activityPage = page;
    loadActivity();
  }

  // ---- Wiring -------------------------------------------------------------

  ui.loginForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (isBusy(ui.loginSubmit)) return;
    const token = ui.token.value.trim();
    if (!token) {
      markInvalid(ui.token, ui.tokenError, 'Enter the admin token.');
      ui.token.focus();
      return;
    }
    login(token);
  });
  ui.accountForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (isBusy(ui.accountSubmit)) return;
    const user = ui.user.value.trim();
    if (!user || !ui.password.value) {
      markInvalid(ui.user, ui.accountError, 'Enter your user name and password.');
      (user ? ui.password : ui.user).focus();
      return;
    }
    loginWithPassword(user, ui.password.value);
  });
  onPress(ui.activityRefresh, loadActivity);
  ui.activityFilter.addEventListener('submit', (event) => {
    event.preventDefault();
    showActivityPage(1);
  });
  onPress(ui.activityNewer, () => showActivityPage(activityPage - 1));
  onPress(ui.activityOlder, () => showActivityPage(activityPage + 1));
  ui.terminalForm.addEventListener('submit', apply);
  ui.discard.addEventListener('click', discard);
  onPress(ui.pendingKeep, () => decidePending('confirm'));
  onPress(ui.pendingUndo, () => decidePending('revert'));
  ui.logout.addEventListener('click', logout);
  onPress(ui.eventsRefresh, loadEvents);
  fields.enable_ssh.input.addEventListener('change', () => {
    if (!fields.enable_ssh.input.checked && current !== null) {
      fields.ssh_port.input.value = String(current.ssh_port);
      showFieldError(fields.ssh_port, '');
    }
    updateControls();
  });
  for (const field of Object.values(fields)) {
    const clear = () => showFieldError(field, '');
    field.input.addEventListener('input', clear);
    field.input.addEventListener('change', clear);
  }
  window.addEventListener('hashchange', () => {
    const token = takeTokenFromFragment();
    if (token !== null) login(token);
  });

  // What the other panels of the page (hardening.js) use: the one session,
  // its role, the error words and the confirmation bar.
  window.OrvaPage = {
    callApi,
    mayChange,
    describeError,
    sessionLost,
    loadPending,
    hasPending: () => pendingChange !== null,
    CONFIRM_WINDOW_SECONDS,
    loadActivity,
  };

  updateControls();
  start();
})();
