import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { open, finish, screen, waitCalls, calls, emit, answer, serveBuild, HOSTS } from './harness.mjs';
import { world, snapshot, id } from './world.mjs';

const nav = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true }).click();

test('clipboard page, its settings and the text dialog', async () => {
  const text = 'first\tcolumn\nzero\u200Bwidth\nlast';
  const page = await open(world(), {
    clipboard_get: [{ ok: { text, peerId: id('a'), receivedAt: Date.now() - 60_000, eventId: 'e'.repeat(32) } }, { err: { error: 'notFound' } }, { ok: null }],
    settings_set: [{ ok: null }, { err: { error: 'refused', code: 'E_POLICY_DENIED' } }],
  });
  await nav(page, 'Clipboard');
  await page.getByText('Polling: changes are noticed within half a second.').waitFor();
  assert.match(await page.locator('main').innerText(), /Sent to 2 devices/);
  assert.match(await page.locator('main').innerText(), /98 KiB is above your 64 KiB limit/);
  await page.getByRole('switch', { name: 'Catch up when a device returns' }).click({ force: true });
  assert.deepEqual((await waitCalls(page, 'settings_set'))[0], { patch: { deliverLatestOnReconnect: true } });
  await page.getByLabel('Largest text to share').selectOption({ label: '16 KiB' });
  await page.getByText('The change could not be made. The engine did not allow this. (E_POLICY_DENIED)').waitFor();
  assert.equal(await page.getByLabel('Largest text to share').evaluate((el) => el.options[el.selectedIndex].text), '64 KiB', 'a failed choice goes back');
  await page.getByRole('switch', { name: 'Send to Pixel' }).click({ force: true });
  assert.deepEqual((await waitCalls(page, 'peer_set_policy'))[0], { peerId: id('b'), policy: { clipSend: false } });
  await screen(page, 'clipboard');
  await page.getByRole('button', { name: 'Show content' }).click();
  const dialog = page.getByRole('dialog', { name: 'Clipboard text from Laptop' });
  await dialog.waitFor();
  const lines = await dialog.getByRole('list', { name: 'Text content' }).innerText();
  assert.match(lines, /first→column¶/);
  assert.match(lines, /zeroU\+200Bwidth¶/);
  assert.match(await dialog.innerText(), /30 bytes · 3 lines · copied to your clipboard/);
  await screen(page, 'clipboard-text-dialog');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Show content' }).click();
  const replaced = page.getByRole('dialog', { name: 'Replaced' });
  await replaced.getByRole('button', { name: 'Show latest text' }).click();
  await page.getByRole('dialog', { name: 'Clipboard text' }).getByText('Nothing received since brindlex started').waitFor();
  assert.deepEqual((await calls(page, 'clipboard_get')).map((a) => a.eventId), ['e'.repeat(32), 'e'.repeat(32), null]);
  await screen(page, 'clipboard-none-dialog');
  await emit(page, 'engine-clipboard-reset', null);
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.getByText('Nothing yet').waitFor();
  await finish(page);
});

test('relays page: rows, validation, provisioning and token replacement', async () => {
  const w = world();
  w.snapshot.relays = w.snapshot.relays.filter((r) => !r.url.includes('brindlex'));
  const page = await open(w, { relay_provision: [{ ok: 'rateLimited' }], relay_add: [{ err: { error: 'refused', code: 'E_IPC_INVALID_PARAMS' } }, { ok: null }] });
  await nav(page, 'Relays');
  const main = page.locator('main');
  await main.getByText('Disconnected: the relay refused the access token').waitFor();
  assert.match(await main.innerText(), /Provided by Pixel\. It can’t be removed or changed here\./);
  await screen(page, 'relays');
  await page.getByRole('button', { name: 'Add relay' }).click();
  await main.getByText('Too many access keys have been requested from your network today.', { exact: false }).waitFor();
  assert.deepEqual(await calls(page, 'relay_provision'), [{ url: JSON.parse(await readFile(HOSTS, 'utf8')).relayUrl }]);
  await page.getByRole('radio', { name: 'Another relay' }).check();
  await page.getByLabel('Address').fill('ws://relay.example.com');
  await page.getByLabel('Access token', { exact: true }).fill('   ');
  await page.getByRole('button', { name: 'Add relay' }).click();
  await main.getByText('Enter the access token.').waitFor();
  assert.equal(await page.getByLabel('Address').getAttribute('aria-invalid'), 'true');
  await page.getByLabel('Address').fill('wss://relay.example.com');
  await page.getByLabel('Access token', { exact: true }).fill('tok-123');
  await page.getByRole('button', { name: 'Add relay' }).click();
  await main.getByText('The relay was not added: the address or the token was not accepted. (E_IPC_INVALID_PARAMS)').waitFor();
  assert.equal(await page.getByLabel('Access token', { exact: true }).inputValue(), '', 'the token is emptied before the request');
  assert.deepEqual(await calls(page, 'relay_add'), [{ url: 'wss://relay.example.com', token: 'tok-123', shared: false }]);
  await page.getByRole('button', { name: 'Replace token of wss://relay.example.org' }).click();
  await page.getByLabel('New access token').fill('fresh');
  await page.getByRole('button', { name: 'Replace token', exact: true }).last().click();
  assert.deepEqual((await waitCalls(page, 'relay_add', 2))[1], { url: 'wss://relay.example.org', token: 'fresh', shared: true });
  await page.getByRole('button', { name: 'Remove wss://relay.example.org' }).click();
  assert.deepEqual((await waitCalls(page, 'relay_remove'))[0], { url: 'wss://relay.example.org' });
  await finish(page);
});

test('settings page: name, incoming files, engine, startup, updates and about', async () => {
  const page = await open(world(), { autostart_set: [{ err: { error: 'needsApproval' } }], settings_choose_incoming_dir: [{ err: { error: 'unavailable' } }] });
  await page.locator('.me').click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  const name = page.getByLabel('Device name');
  await name.fill('é'.repeat(32) + 'x');
  await page.getByText('The name is longer than 64 bytes.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await name.fill('e\u0301'.repeat(32));
  assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), false, '64 bytes after NFC is allowed');
  await page.getByRole('button', { name: 'Save' }).click();
  assert.deepEqual((await waitCalls(page, 'set_display_name'))[0], { name: 'e\u0301'.repeat(32) });
  await page.getByRole('button', { name: 'Browse…' }).click();
  await page.getByText('The setting could not be changed. The engine is not reachable right now. Nothing was changed.').waitFor();
  await page.getByLabel('Always keep free space').selectOption({ label: '5 GiB' });
  assert.deepEqual((await waitCalls(page, 'settings_set'))[0], { patch: { minFreeSpaceMargin: 5 * 1024 ** 3 } });
  const auto = page.getByRole('switch', { name: 'Start brindlex when I sign in' });
  await page.waitForFunction(() => !document.querySelector('#autostart').disabled);
  await auto.click({ force: true });
  await page.getByText('Allow brindlex under Login Items in System Settings, then switch this on again.').waitFor();
  assert.equal((await calls(page, 'autostart_get')).length, 2, 'the real state is read again after a failure');
  await page.getByText('You have the latest version (0.8.6).').waitFor();
  await page.getByRole('button', { name: 'Check now' }).click();
  await waitCalls(page, 'update_notice_check_now');
  await screen(page, 'settings');
  await page.getByRole('button', { name: 'Reset this device' }).click();
  const dialog = page.getByRole('dialog', { name: 'Reset this device' });
  await dialog.getByText('2 unfinished transfers will be removed.').waitFor();
  await screen(page, 'reset-dialog');
  await answer(page, 'device_reset', { ok: { form: 'full', nothingToRemove: false, partFilesLeft: ['/home/me/Downloads/x.part'], onlyDefaultIncomingSearched: false, keptFingerprint: null } });
  await dialog.getByRole('button', { name: 'Reset this device' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'device_reset'))[0], { keepIdentity: false });
  await page.getByText('These unfinished downloads could not be removed:').waitFor();
  await screen(page, 'reset-report');
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await finish(page);
});

test('a start on a full disk says the disk is full', async () => {
  const w = world();
  const detail = 'I/O error: No space left on device (os error 28)';
  w.snapshot = snapshot({ phase: 'failed', failure: { kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail, recovery: 'other', resetCandidate: false, keyFileOffered: false, keyFileBeside: false, keyStoreWait: null, diskFull: true } });
  const page = await open(w);
  const full = page.getByRole('alert').filter({ hasText: 'brindlex could not open its data' });
  await full.waitFor();
  assert.match(await full.innerText(), /The disk that holds this device’s data is full, so brindlex did not start\. Free some space on it, then try again\./);
  assert.match(await full.innerText(), /No space left on device/);
  await screen(page, 'full-disk-full');
  await page.getByRole('button', { name: 'Try again' }).click();
  await waitCalls(page, 'engine_retry');
  await finish(page);
});

test('full-screen failure page with recovery and a keep-identity reset', async () => {
  const w = world();
  w.snapshot = snapshot({ phase: 'failed', failure: { kind: 'storageFailure', code: 'E_STATE_DAMAGED', detail: null, recovery: 'stateDamaged', resetCandidate: true } });
  const page = await open(w, { device_reset: { err: { error: 'failed', code: 'E_STORAGE_FAILURE', message: '', unchanged: true } } });
  const full = page.getByRole('alert').filter({ hasText: 'This device’s data is damaged' });
  await full.waitFor();
  await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).waitFor();
  assert.equal(await page.locator('nav').count(), 0, 'nothing of the layout shows');
  await screen(page, 'full-failure');
  await page.getByRole('button', { name: 'Try again' }).click();
  await waitCalls(page, 'engine_retry');
  await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).click();
  const dialog = page.getByRole('dialog', { name: 'Keep identity and start over' });
  await dialog.getByRole('button', { name: 'Keep identity and start over' }).click();
  await dialog.getByText('The reset did not finish.').waitFor();
  assert.deepEqual((await calls(page, 'device_reset_preview')).at(-1), { keepIdentity: true });
  await screen(page, 'reset-dialog-failed');
  await finish(page);

  const w2 = world();
  w2.snapshot = snapshot({ phase: 'failed', failure: { kind: 'startFailed', code: 'E_NEWER_STATE', detail: null, recovery: 'newerState', resetCandidate: false } });
  const newer = await open(w2);
  await newer.getByRole('heading', { name: 'Update brindlex' }).waitFor();
  assert.equal(await newer.getByRole('button', { name: 'Try again' }).count(), 0);
  await screen(newer, 'full-newer-state');
  await finish(newer);

  const w3 = world();
  w3.preview = { ...w3.preview, refusal: 'keyFileNextToOsStore' };
  w3.snapshot = snapshot({ phase: 'failed', failure: { kind: 'keyStoreUnreachable', code: 'E_KEY_STORE_INCONSISTENT', detail: null, recovery: 'entryMissing', resetCandidate: true } });
  const refused = await open(w3);
  await refused.getByText('In a terminal').waitFor();
  assert.equal(await refused.getByRole('button', { name: 'Reset this device' }).count(), 0);
  await screen(refused, 'full-refused');
  await finish(refused);
});

test('full-screen page without a reachable key store offers the key file on a first start', async () => {
  const detail = 'OS key store unreachable: Couldn’t access platform storage: no credential store; for headless use set BRINDLEX_KEY_STORE=file';
  const failure = { kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail, recovery: 'keyStoreUnreachable', resetCandidate: false, keyFileOffered: true };
  const w = world();
  w.snapshot = snapshot({ phase: 'failed', failure });
  const page = await open(w, { engine_use_key_file: [{ err: { error: 'failed', message: '/home/me/.config/brindlex/config.toml: cannot be written (permission denied)' } }, { ok: null }] });
  await page.getByRole('heading', { name: 'brindlex could not open its keys' }).waitFor();
  assert.equal(await page.locator('pre.detail').innerText(), detail, 'the engine’s own text and its remedy');
  await screen(page, 'full-key-store-unreachable');
  const useFile = page.getByRole('button', { name: 'Keep the keys in a private file' });
  await useFile.click();
  await page.getByText('The settings file could not be changed, so brindlex still uses the system key store.').waitFor();
  assert.match(await page.getByRole('alert').last().innerText(), /cannot be written \(permission denied\)/);
  await useFile.click();
  assert.equal((await waitCalls(page, 'engine_use_key_file', 2)).length, 2);
  assert.equal((await calls(page, 'engine_retry')).length, 0, 'the native side retries, not the page');
  await finish(page);

  // Once the device has data, or a store was chosen, only the way back to the key store is shown.
  const w2 = world();
  w2.snapshot = snapshot({ phase: 'failed', failure: { ...failure, detail: 'OS key store unreachable: no answer within 5 seconds; start inside the user’s session', keyFileOffered: false } });
  const later = await open(w2);
  await later.getByRole('button', { name: 'Try again' }).waitFor();
  assert.equal(await later.getByRole('button', { name: 'Keep the keys in a private file' }).count(), 0);
  assert.match(await later.locator('pre.detail').innerText(), /start inside the user’s session/);
  await finish(later);

  // A store that did not answer in time may be waiting on its own prompt; a key file
  // beside the data is pointed out with the line that names it.
  const waits = [
    ['noAnswer', /may be waiting for a password in another window: once you answer it there, Try again goes on/],
    ['prompting', /is waiting for a password in another window, so brindlex did not start\. Once you answer it there, Try again goes on/],
    ['answered', /password window was answered or closed, so brindlex did not start yet\. Try again goes on now/],
  ];
  for (const [keyStoreWait, said] of waits) {
    const w3 = world();
    w3.snapshot = snapshot({ phase: 'failed', failure: { ...failure, keyFileOffered: true, keyStoreWait } });
    const waiting = await open(w3);
    await waiting.getByRole('button', { name: 'Try again' }).waitFor();
    assert.match(await waiting.getByRole('alert').innerText(), said, keyStoreWait);
    assert.equal(await waiting.getByRole('button', { name: 'Keep the keys in a private file' }).count(), 1);
    if (keyStoreWait === 'prompting') await screen(waiting, 'full-key-store-prompting');
    await finish(waiting);
  }
  const w4 = world();
  w4.snapshot = snapshot({ phase: 'failed', failure: { ...failure, keyFileOffered: false, keyFileBeside: true } });
  const beside = await open(w4);
  await beside.getByText('A key file (keys.cbor) lies beside this device’s data').waitFor();
  assert.equal(await beside.locator('code', { hasText: 'key_store = "file"' }).count(), 1);
  await screen(beside, 'full-key-file-beside');
  await finish(beside);
});

test('start over from damaged data: what could be read, and where the file was kept', async () => {
  const w = world();
  w.preview = { ...w.preview, db: 'damaged', deviceName: null, peers: [{ name: 'Pixel', status: 'trusted' }], unfinishedTransfers: null, keyCheck: 'unknown' };
  w.snapshot = snapshot({ phase: 'failed', failure: { kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail: 'database error: database disk image is malformed', recovery: 'stateDamaged', resetCandidate: true, keyFileOffered: false } });
  const kept = '/home/me/.local/share/brindlex/state.db.damaged-1766060000';
  const page = await open(w, { device_reset: { ok: { form: 'keepIdentity', nothingToRemove: false, partFilesLeft: [], onlyDefaultIncomingSearched: true, keptFingerprint: 'fedcba9876543210fedcba9876543210', damagedKeptAs: kept } } });
  await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).click();
  const dialog = page.getByRole('dialog', { name: 'Keep identity and start over' });
  await dialog.getByText('Unfinished transfers cannot be counted.').waitFor();
  const shown = await dialog.innerText();
  assert.match(shown, /Name: Not available/);
  assert.match(shown, /Pixel/);
  assert.doesNotMatch(shown, /No paired devices|No unfinished transfers/);
  await screen(page, 'reset-dialog-damaged');
  await dialog.getByRole('button', { name: 'Keep identity and start over' }).click();
  await dialog.waitFor({ state: 'detached' });
  await emit(page, 'engine-state', snapshot({ revision: 9 }));  // the engine started on the reset directory
  await page.getByText('The damaged data file was not deleted. It was moved aside and kept as:').waitFor();
  assert.equal(await page.locator('.banner code').innerText(), kept);
  await screen(page, 'reset-report-damaged');
  await finish(page);
});

test('update banners: offer, install ready and notice', async () => {
  const w = world({ card: { seq: 2, enabled: false, lastChecked: null, installedVersion: '0.8.6', newestSeen: null, notice: null, result: null, checking: false, offer: true } });
  const page = await open(w, { update_notice_set_enabled: { ok: { seq: 3, enabled: true, lastChecked: null, installedVersion: '0.8.6', newestSeen: '0.9.0', notice: '0.9.0', result: null, checking: false, offer: false } } });
  await page.getByText('brindlex was updated.').waitFor();
  await waitCalls(page, 'update_notice_offer_shown');
  await screen(page, 'update-offer');
  await page.getByRole('button', { name: 'Turn on' }).click();
  await page.getByText('brindlex 0.9.0 may be available.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'page-heading', 'the focus moves to the heading when its banner goes');
  await screen(page, 'update-notice');
  await emit(page, 'update-install-state', { seq: 5, phase: 'ready', version: '0.9.0' });
  await page.getByText('brindlex 0.9.0 is ready to install.').waitFor();
  await answer(page, 'update_install_apply', { err: { error: 'notReady' } });
  await page.getByRole('button', { name: 'Restart to update' }).click();
  await page.getByText('The update could not be started. Nothing was changed.').waitFor();
  await screen(page, 'update-install-ready');
  await emit(page, 'update-install-state', { seq: 6, phase: 'failed', version: null, code: 'network' });
  await page.getByText('Could not download the update.').waitFor();
  assert.equal((await calls(page, 'update_notice_offer_shown')).length, 1);
  await finish(page);
});

test('the update texts name the update host of the build', async () => {
  const built = JSON.parse(await readFile(HOSTS, 'utf8'));
  const other = { ...built, updateHost: 'updates.example.test' };
  const server = await serveBuild(other);
  try {
    for (const [hosts, at] of [[built, null], [other, server.url]]) {
      const w = world({ card: { seq: 2, enabled: false, lastChecked: null, installedVersion: '0.8.6', newestSeen: null, notice: null, result: null, checking: false, offer: true } });
      const page = await open(w, {}, null, at);
      const offer = await page.getByRole('status').filter({ hasText: 'check for new versions' }).innerText();
      assert.match(offer, new RegExp(`It asks ${hosts.updateHost.replaceAll('.', '\\.')} about once a day`));
      await nav(page, 'Settings');
      const body = await page.locator('#update-body').innerText();
      assert.equal(body.split(hosts.updateHost).length, 3, body);
      for (const seen of [offer, body]) assert.ok(![built, other].some((h) => h !== hosts && seen.includes(h.updateHost)), seen);
      await finish(page);
    }
  } finally {
    await server.close();
  }
});
