import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, finish, screen, waitCalls, calls, emit, answer, scanQr } from './harness.mjs';
import { world, snapshot, id, qr, invite } from './world.mjs';

const H = (c) => c.repeat(32);
const inviteView = (handle, over = {}) => ({ handle, expiresAt: Date.now() + 170_000, qr, canCopy: true, ...over });
const row = (handle, state, over = {}) => ({ handle, role: 'joiner', state, expiresAt: null, decisionDeadline: Date.now() + 100_000, sas: state === 'sas' || state === 'confirmed' ? '492817' : null, remoteFingerprint: '00112233445566778899aabbccddeeff', remoteName: 'Kitchen PC', ...over });
let revision = 10;
const state = (pairings, over = {}) => snapshot({ revision: ++revision, pairings, ...over });

async function openPairing(page) {
  await page.getByRole('button', { name: 'Pair device' }).first().click();
  return page.getByRole('dialog', { name: 'Pair a device' });
}

test('pairing from the code to the done screen', async (t) => {
  const page = await open(world(), { pair_invite: [{ ok: inviteView(H('1')) }, { ok: inviteView(H('2')) }], pair_join: { ok: { handle: H('3') } } });
  const dialog = await openPairing(page);
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  assert.match(await dialog.innerText(), /Code expires in 2:\d\d/);
  assert.equal(await page.locator('.side').getAttribute('inert'), '');
  await screen(page, 'pairing-invite');
  const scanned = await scanQr(dialog.locator('.qr-wrap'));
  if (scanned === null) t.diagnostic('zbarimg is not installed: the drawn code was not scanned');
  else assert.equal(scanned, invite.link, 'the drawn code scans as the link');
  await dialog.getByRole('button', { name: 'Copy link' }).click();
  await dialog.getByRole('button', { name: 'Copied' }).waitFor();
  await dialog.getByRole('switch', { name: 'Also pair through a relay' }).click({ force: true });
  await dialog.getByText('The previous code was replaced. Only this code works now.').waitFor();
  assert.deepEqual(await calls(page, 'pair_invite'), [{ useRelay: null }, { useRelay: false }]);
  await emit(page, 'engine-pairing-done', { handle: H('1'), success: false, error: 'E_CANCELLED', peer: null });
  await dialog.getByRole('button', { name: 'Enter code' }).click();
  assert.deepEqual((await waitCalls(page, 'pair_cancel'))[0], { handle: H('2') });
  const field = dialog.getByLabel('Pairing link');
  assert.equal(await field.getAttribute('autocomplete'), 'off');
  assert.equal(await field.getAttribute('type'), 'password');
  await screen(page, 'pairing-join');
  await field.fill('brindlex://pair/v1#k=secret');
  await field.press('Enter');
  assert.deepEqual((await waitCalls(page, 'pair_join'))[0], { uri: 'brindlex://pair/v1#k=secret' });
  await dialog.getByRole('heading', { name: 'Connecting to the other device' }).waitFor();
  await screen(page, 'pairing-dialing');
  await emit(page, 'engine-state', state([row(H('3'), 'bound')]));
  await dialog.getByRole('heading', { name: 'Securing the connection' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
  await emit(page, 'engine-state', state([row(H('3'), 'sas')]));
  const match = dialog.getByRole('button', { name: 'Digits match' });
  await match.waitFor();
  assert.equal(await match.isDisabled(), true, 'the digit buttons wait before they take a press');
  await dialog.getByRole('img', { name: 'Pairing digits: 4, 9, 2, 8, 1, 7' }).waitFor();
  assert.match(await dialog.innerText(), /00112233 44556677 8899AABB CCDDEEFF/);
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Digits match' && !b.disabled));
  await screen(page, 'pairing-digits');
  await match.click();
  assert.deepEqual((await waitCalls(page, 'pair_confirm'))[0], { handle: H('3'), accept: true });
  await emit(page, 'engine-state', state([row(H('3'), 'confirmed')]));
  await dialog.getByRole('heading', { name: 'Waiting for Kitchen PC' }).waitFor();
  await screen(page, 'pairing-waiting');
  await emit(page, 'engine-pairing-done', { handle: H('3'), success: true, error: null, peer: { peerId: id('k'), name: 'Kitchen PC', acceptMode: 'ask', clipSend: false, clipReceive: false, platform: 'windows' } });
  await emit(page, 'engine-state', state([]));
  await dialog.getByRole('heading', { name: 'Paired with Kitchen PC' }).waitFor();
  await screen(page, 'pairing-done');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'peer_set_policy'))[0], {
    peerId: id('k'),
    policy: { acceptMode: 'auto', clipSend: true, clipReceive: true, maxFileSize: { bytes: 10 * 1024 ** 3 }, maxIncompleteBytes: { bytes: 20 * 1024 ** 3 } },
  });
  await finish(page);
});

test('pairing: a link that is not one, a pairing in progress, a TV', async () => {
  const page = await open(world(), {
    pair_invite: [{ ok: inviteView(H('1')) }, { err: { error: 'engine', code: 'E_POLICY_DENIED' } }],
    pair_join: [{ err: { error: 'engine', code: 'E_IPC_INVALID_PARAMS' } }],
  });
  const dialog = await openPairing(page);
  await dialog.getByRole('button', { name: 'Enter code' }).click();
  await dialog.getByLabel('Pairing link').fill('hello');
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByText('That doesn’t look like a pairing link. No connection was made.').waitFor();
  assert.equal(await dialog.getByLabel('Pairing link').inputValue(), '');
  await emit(page, 'engine-state', state([row(H('5'), 'bound', { remoteName: null })]));
  await dialog.getByRole('button', { name: 'Show code' }).click();
  await dialog.getByRole('heading', { name: 'A pairing is in progress' }).waitFor();
  assert.match(await dialog.innerText(), /Another device[\s\S]*Securing the connection[\s\S]*E_POLICY_DENIED/);
  await screen(page, 'pairing-in-progress');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await emit(page, 'engine-state', state([row(H('6'), 'sas', { role: 'inviter' })]));
  await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
  await emit(page, 'engine-pairing-done', { handle: H('6'), success: true, error: null, peer: { peerId: id('t'), name: 'Big TV', acceptMode: 'ask', clipSend: false, clipReceive: false, platform: 'androidtv' } });
  await emit(page, 'engine-state', state([]));
  await dialog.getByText('This device is a TV.').waitFor();
  assert.equal(await dialog.getByRole('checkbox', { name: 'My own device' }).isChecked(), false);
  await screen(page, 'pairing-done-tv');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'peer_set_policy'), [], 'an unticked box changes nothing');
  await finish(page);
});

const endings = [
  ['E_SAS_REJECTED', 'The digits were rejected', 'Kitchen PC rejected the digits', 'ending-rejected-by-peer'],
  ['E_PAIRING_EXPIRED', 'joiner', 'No device answered', 'ending-join-expired'],
  ['E_PAIRING_CONSUMED', 'joiner', 'This code was already used', 'ending-consumed'],
  ['E_TIMEOUT', 'joiner', 'Pairing timed out', 'ending-timeout'],
  ['E_PAIRING_PROOF_INVALID', 'joiner', 'The code didn’t check out', 'ending-proof-invalid'],
  ['E_PAIRING_COMMIT_MISMATCH', 'joiner', 'The security check failed', 'ending-commit-mismatch'],
  ['E_STORAGE_FAILURE', 'joiner', 'Couldn’t save the pairing', 'ending-storage-failure'],
  ['E_SOMETHING_NEW', 'joiner', 'The pairing did not finish', 'ending-other'],
];

test('every ending of the pairing dialog', async () => {
  const page = await open(world(), { pair_invite: { ok: inviteView(H('9')) } });
  let n = 0;
  for (const [code, , title, shot] of endings) {
    const handle = String.fromCharCode(97 + n++).repeat(32);
    await emit(page, 'engine-state', state([row(handle, 'sas')]));
    const dialog = page.getByRole('dialog', { name: 'Pair a device' });
    await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
    await emit(page, 'engine-pairing-done', { handle, success: false, error: code, peer: null, relayClass: 'notFound' });
    await emit(page, 'engine-state', state([]));
    const heading = dialog.locator('h3').first();
    await page.waitForFunction((t) => document.querySelector('[role=dialog] h3')?.textContent.startsWith(t.slice(0, 10)), title);
    assert.equal(await heading.innerText(), title, code);
    await screen(page, `pairing-${shot}`);
    await dialog.getByRole('button', { name: /Close|Cancel/ }).last().click();
    await dialog.waitFor({ state: 'detached' });
  }
  const dialog = await openPairing(page);
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  await emit(page, 'engine-pairing-done', { handle: H('9'), success: false, error: 'E_PAIRING_EXPIRED', peer: null });
  await dialog.getByRole('heading', { name: 'This code has expired' }).waitFor();
  await screen(page, 'pairing-ending-expired-invite');
  await dialog.getByRole('button', { name: 'Show a new code' }).click();
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  await finish(page);
});

test('the endings that only one side or one answer reaches', async () => {
  const page = await open(world(), { pair_invite: [{ ok: inviteView(H('5')) }, { ok: inviteView(H('6')) }] });
  // Our own "no" to the digits.
  await emit(page, 'engine-state', state([row(H('4'), 'sas')]));
  const dialog = page.getByRole('dialog', { name: 'Pair a device' });
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Digits do not match' && !b.disabled));
  await dialog.getByRole('button', { name: 'Digits do not match' }).click();
  assert.deepEqual((await waitCalls(page, 'pair_confirm'))[0], { handle: H('4'), accept: false });
  await emit(page, 'engine-pairing-done', { handle: H('4'), success: false, error: 'E_SAS_REJECTED', peer: null });
  await emit(page, 'engine-state', state([]));
  await dialog.getByRole('heading', { name: 'You stopped the pairing' }).waitFor();
  await screen(page, 'pairing-ending-rejected-by-you');
  await dialog.getByRole('button', { name: /Close|Cancel/ }).last().click();
  await dialog.waitFor({ state: 'detached' });
  // Our code, used up by another device.
  await openPairing(page);
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  await emit(page, 'engine-pairing-done', { handle: H('5'), success: false, error: 'E_PAIRING_CONSUMED', peer: null });
  await dialog.getByRole('heading', { name: 'This code was already used' }).waitFor();
  await screen(page, 'pairing-ending-consumed-inviter');
  await dialog.getByRole('button', { name: /Close|Cancel/ }).last().click();
  await dialog.waitFor({ state: 'detached' });
  // Our code, cancelled from somewhere else.
  await openPairing(page);
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  await emit(page, 'engine-pairing-done', { handle: H('6'), success: false, error: 'E_CANCELLED', peer: null });
  await dialog.getByRole('heading', { name: 'This code was replaced' }).waitFor();
  await screen(page, 'pairing-ending-replaced');
  await finish(page);
});

test('tray attention: repair opens the pairing dialog on the devices page', async () => {
  const page = await open(world(), { pair_invite: { ok: inviteView(H('4')) } });
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Relays', exact: true }).click();
  await page.getByRole('heading', { name: 'Relays', level: 1 }).waitFor();
  await emit(page, 'tray-attention', `repair:${id('e')}`);
  await page.getByRole('dialog', { name: 'Pair a device' }).getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  assert.equal(await page.locator('#page-heading').innerText(), 'Devices');
  await finish(page);
});
