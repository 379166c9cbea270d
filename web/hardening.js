// The page's SSH panels beside the terminal settings: the hardening profile
// ("ORVA.Core.SSHPolicy": list, get, set under the confirmation bar), the
// host keys to compare at the next login ("ORVA.Core.SSHHostKeys" get) and
// the authorized keys of a system user ("ORVA.Core.SSHAuthorizedKeys" list,
// add, remove).
//
// Loaded before app.js, whose window.OrvaPage gives the session's calls and
// the confirmation bar; app.js announces 'orva:panels' once the panels are
// shown, 'orva:changed' after a terminal change and 'orva:settled' once a
// pending change was undone.
'use strict';

(() => {
  const POLICY_API = 'ORVA.Core.SSHPolicy';
  const HOST_KEYS_API = 'ORVA.Core.SSHHostKeys';
  const KEYS_API = 'ORVA.Core.SSHAuthorizedKeys';

  const MESSAGES = new Map([
    [2601, 'The SSH daemon refused the change, or the appliance failed: nothing was changed.'],
    [2602, 'Invalid value.'],
    [2603, 'This profile would not take effect: the SSH configuration decides these settings itself.'],
    [2604, 'This profile would leave the SSH daemon without a host key it may offer.'],
    [2605, 'There is no system user of that name.'],
    [2606, 'This is not one public key that may be added.'],
    [2607, 'The user\'s SSH directory is not safe to write: nothing was written.'],
  ]);

  const $ = (id) => document.getElementById(id);
  const page = () => window.OrvaPage;

  function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  // A comma-separated list that may wrap after each comma.
  const wrappable = (text) => text.replace(/,/g, ',\u200b');

  function say(node, text) {
    node.textContent = text || '';
  }

  // The words for a failed call: the module's reason where it gives one.
  function describe(error) {
    const words = MESSAGES.get(error.code) || page().describeError(error.code);
    const reason = error.data && typeof error.data.reason === 'string' ? error.data.reason : '';
    return reason ? `${words} (${reason})` : words;
  }

  // ---- Hardening profile ----------------------------------------------------

  let profiles = [];  // "list"
  let state = null;   // "get"

  function profileState(name) {
    return state ? state.profiles.find((p) => p.name === name) : undefined;
  }

  function renderProfiles() {
    const choices = $('hardening-choices');
    choices.replaceChildren();
    for (const profile of profiles) {
      const got = profileState(profile.name);
      const id = `hardening-${profile.name}`;
      const row = element('div', undefined, 'choice');
      const input = element('input');
      input.type = 'radio';
      input.name = 'profile';
      input.id = id;
      input.value = profile.name;
      input.checked = state !== null && state.profile === profile.name;
      input.disabled = !page().mayChange();
      input.addEventListener('change', renderItems);
      const label = element('label', profile.title);
      label.htmlFor = id;
      if (got && got.score.total > 0) {
        label.append(' ', element('span', `${got.score.passed} of ${got.score.total} pass`, 'score'));
      }
      if (got && got.current) label.append(' ', element('span', '(current)', 'score'));
      row.append(input, label, element('p', profile.description, 'hint'));
      choices.append(row);
    }
    renderItems();
  }

  function chosen() {
    const input = document.querySelector('#hardening-choices input[name="profile"]:checked');
    return input ? input.value : state ? state.profile : 'off';
  }

  function renderItems() {
    const got = profileState(chosen());
    const body = $('hardening-items');
    body.replaceChildren();
    $('hardening-table').hidden = !got || got.items.length === 0;
    if (!got) return;
    $('hardening-items-title').textContent = `How the SSH daemon's settings meet "${got.title}"`;
    for (const item of got.items) {
      const row = element('tr');
      row.append(element('th', item.keyword), element('td', wrappable(item.expected), 'value'),
                 element('td', item.effective === null ? '(not shown)' : wrappable(item.effective),
                         'value'),
                 element('td', item.pass ? 'pass' : 'fail', item.pass ? 'pass' : 'fail'));
      row.lastChild.setAttribute('aria-label', item.pass ? 'passes' : 'fails');
      body.append(row);
    }
    $('hardening-apply').disabled = !page().mayChange();
  }

  async function loadHardening() {
    try {
      if (profiles.length === 0) profiles = await page().callApi(POLICY_API, 1, 'list');
      state = await page().callApi(POLICY_API, 1, 'get');
      say($('hardening-message'), '');
    } catch (e) {
      if (page().sessionLost(e)) return;
      say($('hardening-message'), describe(e));
      return;
    }
    renderProfiles();
  }

  async function applyProfile(event) {
    event.preventDefault();
    const profile = chosen();
    const status = $('hardening-status');
    if (state !== null && profile === state.profile) {
      say(status, 'This profile is in use already.');
      return;
    }
    say(status, 'Applying…');
    say($('hardening-message'), '');
    try {
      await page().callApi(POLICY_API, 1, 'set',
                           {profile, confirm_window: page().CONFIRM_WINDOW_SECONDS});
    } catch (e) {
      if (page().sessionLost(e)) return;
      say(status, '');
      say($('hardening-message'), describe(e));
      $('hardening-message').focus();
      return;
    }
    await page().loadPending();
    say(status, page().hasPending() ?
        'Profile applied for now: open a new SSH login, then keep it in the bar above.' :
        'Profile applied.');
    await Promise.all([loadHardening(), page().loadActivity()]);
  }

  // ---- Host keys --------------------------------------------------------------

  async function loadHostKeys() {
    const list = $('host-keys-list');
    let data;
    try {
      // An IPv6 address comes in brackets; known_hosts adds its own.
      const host = (window.location.hostname || 'localhost').replace(/^\[(.*)\]$/, '$1');
      data = await page().callApi(HOST_KEYS_API, 1, 'get', {host});
      say($('host-keys-message'), '');
    } catch (e) {
      if (page().sessionLost(e)) return;
      say($('host-keys-message'), describe(e));
      return;
    }
    list.replaceChildren();
    $('host-keys-port').textContent = String(data.port);
    for (const key of data.keys) {
      const item = element('li');
      item.append(element('span', `${key.type} (${key.bits} bits) `),
                  element('code', key.fingerprint, 'fingerprint'),
                  element('p', 'known_hosts line:', 'hint'),
                  element('code', key.known_hosts, 'known-hosts'));
      list.append(item);
    }
  }

  // ---- Authorized keys ----------------------------------------------------------

  function keysUser() {
    return $('keys-user').value.trim();
  }

  async function listKeys(event) {
    if (event) event.preventDefault();
    const list = $('keys-list');
    const user = keysUser();
    if (!user) {
      say($('keys-message'), 'Name the system user first.');
      return;
    }
    let data;
    try {
      data = await page().callApi(KEYS_API, 1, 'list', {user});
      say($('keys-message'), '');
    } catch (e) {
      if (page().sessionLost(e)) return;
      list.replaceChildren();
      say($('keys-message'), describe(e));
      return;
    }
    list.replaceChildren();
    // Every file the SSH daemon reads: a key is added to the first, removed from all.
    say($('keys-path'), `${data.files.join(', ')}: ${data.keys.length} key(s)`);
    const several = data.files.length > 1;
    for (const key of data.keys) {
      const item = element('li');
      item.append(element('code', key.fingerprint, 'fingerprint'),
                  element('span', ` ${key.type} ${key.comment}${key.options ? ` [${key.options}]` : ''}` +
                          `${several ? ` (${key.path})` : ''} `));
      const remove = element('button', 'Remove', 'button button-quiet');
      remove.type = 'button';
      remove.disabled = !page().mayChange();
      remove.setAttribute('aria-label', `Remove the key ${key.fingerprint} ${key.comment}`);
      remove.addEventListener('click', () => changeKey('remove', {user, fingerprint: key.fingerprint}));
      item.append(remove);
      list.append(item);
    }
  }

  async function changeKey(method, params) {
    try {
      const key = await page().callApi(KEYS_API, 1, method, params);
      const done = method === 'remove' ? 'Removed' : key.written ? 'Added' : 'Already authorized:';
      say($('keys-status'), `${done} ${key.fingerprint} ${key.comment}.`);
      say($('keys-message'), '');
      if (method === 'add') $('keys-new').value = '';
    } catch (e) {
      if (page().sessionLost(e)) return;
      say($('keys-status'), '');
      say($('keys-message'), describe(e));
      return;
    }
    await Promise.all([listKeys(), page().loadActivity()]);
  }

  function addKey(event) {
    event.preventDefault();
    const key = $('keys-new').value.trim();
    if (!keysUser() || !key) {
      say($('keys-message'), 'Name the system user and paste one public key line.');
      return;
    }
    changeKey('add', {user: keysUser(), key});
  }

  function controls() {
    const may = page().mayChange();
    // A user's keys are for administrators only, reading them too.
    $('authorized-keys').hidden = !may;
    $('keys-new').readOnly = !may;
    $('keys-add').disabled = !may;
    $('hardening-apply').disabled = !may;
    $('hardening-apply').hidden = !may;  // a viewer reads the profiles only
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('hardening-form').addEventListener('submit', applyProfile);
    $('keys-form').addEventListener('submit', listKeys);
    $('keys-add-form').addEventListener('submit', addKey);
  });
  document.addEventListener('orva:panels', () => {
    controls();
    loadHardening();
    loadHostKeys();
  });
  document.addEventListener('orva:changed', loadHostKeys);  // a new port: a new known_hosts line
  document.addEventListener('orva:settled', () => {
    loadHardening();
    loadHostKeys();
  });
})();
