// The Activity panel's sentences (web/activity.js) for audit rows as the
// host writes them, without a browser: one table, row in, words out.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '../../web/activity.js'), 'utf8');
const sandbox = {window: {}};
vm.runInNewContext(source, sandbox);
const {describe} = sandbox.window.OrvaActivity;
const describeError = (code) => `error words ${code}.`;

const TERMINAL = 'ORVA.Core.Terminal';
const HOST = 'ORVA.Host';
const settings = (changes) => Object.assign(
    {enable_ssh: true, enable_telnet: false, ssh_port: 22, ssh_hw_acc_cipher_only: false,
     ssh_hw_acc_cipher_support: true, ssh_hw_acc_cipher_list: ''},
    changes);
const row = (fields) => Object.assign(
    {id: 1, time: 1798241941, kind: 'change', user: 'alice', address: '127.0.0.1', api: TERMINAL,
     version: 2, method: 'set', params: null, code: 0, before: null, after: null, detail: ''},
    fields);

const CASES = [
  ['a port change', row({params: {ssh_port: 2500}, before: settings(), after: settings({ssh_port: 2500})}),
   'alice changed the SSH port from 22 to 2500', ''],
  ['the row written before it, with no outcome yet',
   row({kind: 'intent', params: {ssh_port: 2500}, before: settings()}),
   'alice asked to change the SSH port to 2500', ''],
  ['two settings at once',
   row({params: {enable_telnet: true, ssh_port: 2500}, before: settings(),
        after: settings({enable_telnet: true, ssh_port: 2500})}),
   'alice switched Telnet on and changed the SSH port from 22 to 2500', ''],
  ['a set that changed nothing', row({params: {ssh_port: 22}, before: settings(), after: settings()}),
   'alice applied the terminal settings', 'Nothing changed.'],
  ['a port conflict',
   row({params: {ssh_port: 80}, code: 2403, before: settings(), after: settings()}),
   'alice could not change the SSH port to 80', 'error words 2403. Nothing was changed.'],
  ['a refusal that left a part changed',
   row({params: {enable_telnet: true, ssh_port: 80}, code: 2403, before: settings(),
        after: settings({enable_telnet: true})}),
   'alice could not switch Telnet on and change the SSH port to 80',
   'error words 2403. Changed all the same: Telnet on.'],
  ['a viewer refused (a refusal row naming its call)',
   row({kind: 'refused', params: {enable_ssh: false}, code: 1020, detail: 'role may not change settings'}),
   'alice could not switch the SSH shell off',
   'The account\'s role may not change settings. Nothing was changed.'],
  ['a change while another waits',
   row({params: {enable_ssh: false}, code: 1013, after: settings(), detail: 'another change is pending'}),
   'alice could not switch the SSH shell off',
   'An earlier change was waiting for its confirmation. Nothing was changed.'],
  ['kept',
   row({api: HOST, version: 1, method: 'confirm',
        params: {change: {ssh_port: 2600}, id: 'change-000000000003'},
        before: settings({ssh_port: 2600}), after: settings({ssh_port: 2600})}),
   'alice kept the new settings: SSH port 2600', ''],
  ['undone',
   row({api: HOST, version: 1, method: 'revert', user: 'admin token',
        params: {change: {enable_telnet: true}, id: 'change-000000000008'},
        before: settings({enable_telnet: true}), after: settings()}),
   'Someone with the admin token undid the change and put Telnet back off', ''],
  ['not confirmed in time',
   row({api: HOST, version: 1, method: 'expire', user: '',
        params: {change: {enable_ssh: false}, id: 'change-000000000011'},
        before: settings({enable_ssh: false}), after: settings()}),
   'The change was not confirmed in time: the host put the SSH shell back on', ''],
  ['restored after a stop',
   row({api: HOST, version: 1, method: 'restore', user: '',
        params: {change: {ssh_port: 2600}, id: 'change-000000000014'},
        before: settings({ssh_port: 2600}), after: settings()}),
   'The host stopped during a change and put the SSH port back to 22 (from 2600)', ''],
  ['an undo that failed',
   row({api: HOST, version: 1, method: 'revert', outcome: 'undo failed', detail: 'ssh-shell did not restart',
        params: {change: {ssh_port: 2600}, id: 'change-000000000003'},
        before: settings({ssh_port: 2600}), after: settings()}),
   'alice tried to undo the change: the previous settings could not be restored',
   'ssh-shell did not restart. The host tries again by itself.'],
  ['an undo refused',
   row({api: HOST, version: 1, method: 'revert', code: 1014, params: {id: 'change-000000000008'}}),
   'alice could not undo the change', 'error words 1014.'],
  ['the cipher option',
   row({params: {ssh_hw_acc_cipher_only: true}, before: settings(),
        after: settings({ssh_hw_acc_cipher_only: true})}),
   'alice allowed only hardware-accelerated SSH ciphers', ''],
  ['a profile chosen, asked first',
   row({kind: 'intent', api: 'ORVA.Core.SSHPolicy', version: 1, params: {profile: 'modern'}}),
   'alice asked to choose the SSH hardening profile "modern"', ''],
  ['another module\'s call', row({api: 'ORVA.Core.Other', version: 1, params: {x: 1}, before: {x: 0}, after: {x: 1}}),
   'alice: ORVA.Core.Other set (version 1)', 'changed x from 0 to 1'],
  ['another module\'s call, asked first',
   row({kind: 'intent', api: 'ORVA.Core.Other', version: 1, method: 'reset', params: {x: 1}}),
   'alice asked for ORVA.Core.Other reset (version 1)', 'Asked: x=1.'],
  ['a login', row({kind: 'login', api: '', method: '', detail: 'password'}), 'alice logged in', 'password'],
  ['a refused login', row({kind: 'refused', api: '', method: '', code: 1004, detail: '3 attempts'}),
   'Login of alice refused', '3 attempts'],
  ['a logout', row({kind: 'logout', api: '', method: '', detail: ''}), 'alice logged out', ''],
  ['pruning', row({kind: 'prune', user: '', api: '', method: '', detail: '100 rows'}),
   'Oldest activity removed', '100 rows'],
];

test('the Activity panel says each row in words', () => {
  for (const [name, input, what, detail] of CASES) {
    assert.deepEqual({...describe(input, describeError)}, {what, detail}, name);
  }
});
