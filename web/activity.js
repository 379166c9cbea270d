// The Activity panel's words: one row of the audit trail ("ORVA.Core.EventLog"
// list) as a sentence a person reads, {what, detail}. The terminal settings
// and the host's own actions (keeping, undoing and restoring a change) are
// said in plain words; other modules' calls as the API names them.
//
// Loaded before app.js, which calls OrvaActivity.describe(row, describeError)
// with its own words for error codes.
'use strict';

window.OrvaActivity = (() => {
  const TERMINAL_API = 'ORVA.Core.Terminal';
  const HOST_API = 'ORVA.Host';
  // The user name the host records for the admin token.
  const ADMIN_TOKEN_USER = 'admin token';

  const onOff = (value) => (value ? 'on' : 'off');
  const ciphers = (only) => (only ? 'only hardware-accelerated SSH ciphers' : 'every SSH cipher');

  // Per setting: what a change did, what a refused call asked, what an undo
  // put back, and the value as kept.
  const SETTINGS = {
    ssh_port: {
      changed: (from, to) => `changed the SSH port from ${from} to ${to}`,
      asked: (to) => `change the SSH port to ${to}`,
      back: (from, to) => `the SSH port back to ${to} (from ${from})`,
      value: (value) => `SSH port ${value}`,
    },
    enable_ssh: {
      changed: (from, to) => `switched the SSH shell ${onOff(to)}`,
      asked: (to) => `switch the SSH shell ${onOff(to)}`,
      back: (from, to) => `the SSH shell back ${onOff(to)}`,
      value: (value) => `SSH shell ${onOff(value)}`,
    },
    enable_telnet: {
      changed: (from, to) => `switched Telnet ${onOff(to)}`,
      asked: (to) => `switch Telnet ${onOff(to)}`,
      back: (from, to) => `Telnet back ${onOff(to)}`,
      value: (value) => `Telnet ${onOff(value)}`,
    },
    profile: {  // "ORVA.Core.SSHPolicy"
      changed: (from, to) => `changed the SSH hardening profile from "${from}" to "${to}"`,
      asked: (to) => `choose the SSH hardening profile "${to}"`,
      back: (from, to) => `the SSH hardening profile back to "${to}" (from "${from}")`,
      value: (value) => `SSH hardening profile "${value}"`,
    },
    ssh_hw_acc_cipher_only: {
      changed: (from, to) => `allowed ${ciphers(to)}`,
      asked: (to) => `allow ${ciphers(to)}`,
      back: (from, to) => `the SSH ciphers back to ${ciphers(to)}`,
      value: (value) => ciphers(value),
    },
  };

  // Any other setting, by its name.
  function wordsFor(key) {
    if (Object.prototype.hasOwnProperty.call(SETTINGS, key)) return SETTINGS[key];
    const show = JSON.stringify;
    return {
      changed: (from, to) => `changed ${key} from ${show(from)} to ${show(to)}`,
      asked: (to) => `set ${key} to ${show(to)}`,
      back: (from, to) => `${key} back to ${show(to)} (from ${show(from)})`,
      value: (value) => `${key} ${show(value)}`,
    };
  }

  // "a", "a and b", "a, b and c".
  function list(parts) {
    if (parts.length <= 1) return parts.join('');
    return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Parts of a "get" answer that follow from the settings instead of being
  // one: the SSH policy's judgement of every profile.
  const DERIVED = new Set(['profiles']);

  // The settings whose value differs between two "get" answers.
  function changedKeys(before, after) {
    if (!isObject(before) || !isObject(after)) return [];
    return Object.keys(after).filter(
        (key) => !DERIVED.has(key) && JSON.stringify(before[key]) !== JSON.stringify(after[key]));
  }

  function capitalized(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  function whoOf(row) {
    if (!row.user) return 'the host';
    return row.user === ADMIN_TOKEN_USER ? 'someone with the admin token' : row.user;
  }

  // Why a call was refused, said of someone else than the reader.
  function refusalOf(row, describeError) {
    switch (row.code) {
      case 1020:
        return 'The account\'s role may not change settings.';
      case 1013:
        return 'An earlier change was waiting for its confirmation.';
      default:
        return describeError(row.code);
    }
  }

  function afterRefusal(row) {
    const still = changedKeys(row.before, row.after);
    if (still.length === 0) return 'Nothing was changed.';
    return `Changed all the same: ${
        list(still.map((key) => wordsFor(key).value(row.after[key])))}.`;
  }

  // What a call asked for: "change the SSH port to 80 and switch Telnet
  // on"; '' when it names no setting.
  function askedFor(row) {
    const asked = isObject(row.params) ? Object.keys(row.params) : [];
    return list(asked.map((key) => wordsFor(key).asked(row.params[key])));
  }

  // "alice changed the SSH port from 22 to 2500"; refused: "alice could not
  // change the SSH port to 80", with why.
  function describeSettingsCall(row, who, describeError) {
    if (row.code === 0) {
      const changed = changedKeys(row.before, row.after);
      if (changed.length === 0) {
        return {what: `${who} applied the terminal settings`, detail: 'Nothing changed.'};
      }
      return {
        what: `${who} ${
            list(changed.map((key) => wordsFor(key).changed(row.before[key], row.after[key])))}`,
        detail: '',
      };
    }
    const asked = askedFor(row);
    return {
      what: asked ? `${who} could not ${asked}` : `${who} could not change the terminal settings`,
      detail: `${refusalOf(row, describeError)} ${afterRefusal(row)}`,
    };
  }

  // What an undo put back, from the settings around it.
  function restored(row) {
    const back = changedKeys(row.before, row.after);
    if (back.length === 0) return 'the settings from before the change back';
    return list(back.map((key) => wordsFor(key).back(row.before[key], row.after[key])));
  }

  // Keeping, undoing and restoring a change (the host's own rows).
  function describeHostRow(row, who, describeError) {
    const change = isObject(row.params) && isObject(row.params.change) ? row.params.change : {};
    if (row.code !== 0) {
      const verb = row.method === 'confirm' ? 'keep' : 'undo';
      return {what: `${who} could not ${verb} the change`, detail: refusalOf(row, describeError)};
    }
    // Answered, but the previous settings did not all come back.
    if (row.outcome === 'undo failed') {
      return {
        what: `${who} tried to undo the change: the previous settings could not be restored`,
        detail: `${row.detail ? `${row.detail.replace(/\.$/, '')}. ` : ''}The host tries again by itself.`,
      };
    }
    switch (row.method) {
      case 'confirm': {
        const values = isObject(row.after) ? row.after : change;
        const kept = Object.keys(change).map((key) => wordsFor(key).value(values[key]));
        return {
          what: kept.length > 0 ? `${who} kept the new settings: ${list(kept)}` :
                                  `${who} kept the new settings`,
          detail: '',
        };
      }
      case 'revert':
        return {what: `${who} undid the change and put ${restored(row)}`, detail: ''};
      case 'expire':
        return {
          what: `The change was not confirmed in time: the host put ${restored(row)}`,
          detail: '',
        };
      case 'restore':
        return {
          what: `The host stopped during a change and put ${restored(row)}`,
          detail: '',
        };
      default:
        return null;
    }
  }

  const paramsText = (params) =>
      Object.entries(params).map(([key, value]) => `${key}=${JSON.stringify(value)}`).join(', ');

  // Other modules' calls as the API names them.
  function describeCall(row, who, describeError) {
    const call = `${row.api} ${row.method} (version ${row.version})`;
    const params = isObject(row.params) ? paramsText(row.params) : '';
    if (row.code !== 0) {
      return {
        what: `${who}: ${call} refused`,
        detail: `${refusalOf(row, describeError)} ${params ? `Asked: ${params}.` : ''}`.trim(),
      };
    }
    const changed = changedKeys(row.before, row.after)
                        .map((key) => wordsFor(key).changed(row.before[key], row.after[key]));
    return {what: `${who}: ${call}`, detail: list(changed) || params || 'nothing changed'};
  }

  function describeChange(row, who, describeError) {
    if (row.api === TERMINAL_API && row.method === 'set') {
      return describeSettingsCall(row, who, describeError);
    }
    if (row.api === HOST_API) {
      const described = describeHostRow(row, who, describeError);
      if (described !== null) return described;
    }
    return describeCall(row, who, describeError);
  }

  // The row written before a change is made, whose outcome follows in a
  // row of its own: what was asked, never "nothing changed".
  function describeIntent(row, who) {
    const known = isObject(row.params) && Object.keys(row.params).every(
        (key) => Object.prototype.hasOwnProperty.call(SETTINGS, key));
    const asked = row.method === 'set' && known ? askedFor(row) : '';
    if (asked) return {what: `${who} asked to ${asked}`, detail: ''};
    const params = isObject(row.params) ? paramsText(row.params) : '';
    return {
      what: `${who} asked for ${row.api} ${row.method} (version ${row.version})`,
      detail: params ? `Asked: ${params}.` : '',
    };
  }

  function describe(row, describeError) {
    const who = whoOf(row);
    let words;
    switch (row.kind) {
      case 'login':
        words = row.code === 0 ? {what: `${who} logged in`, detail: row.detail} :
                                 {what: `Login of ${who} refused`, detail: row.detail};
        break;
      case 'refused':
        // A call refused for the caller's role names its API; a login does not.
        words = row.api ? describeChange(row, who, describeError) :
                          {what: `Login of ${who} refused`, detail: row.detail};
        break;
      case 'logout':
        words = {what: `${who} logged out`, detail: row.detail};
        break;
      case 'intent':
        words = describeIntent(row, who);
        break;
      case 'prune':
        words = {what: 'Oldest activity removed', detail: row.detail};
        break;
      default:
        words = describeChange(row, who, describeError);
    }
    // A user name is never capitalized; the page's own words are.
    const what = row.user && words.what.startsWith(row.user) ? words.what : capitalized(words.what);
    return {what, detail: words.detail || ''};
  }

  return {describe};
})();
