// Two paired devices both called "vm": every place that names one of them says which, by the
// first group of its fingerprint, as the device list does. Each place is read as a person or
// a screen reader meets it, and saved as a screenshot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, finish, screen, emit } from './harness.mjs';
import { world, snapshot, peer, transfer, id } from './world.mjs';

const VM1 = '0123ABCD';
const VM2 = 'FFEE0011';
const flat = (s) => s.replace(/\s+/g, ' ').trim();

function twins() {
  const w = world();
  const now = Date.now();
  w.snapshot = snapshot({
    peers: [
      peer({ peerId: id('a'), name: 'vm', fingerprint: '0123abcd'.repeat(4), link: 'direct' }),
      peer({ peerId: id('b'), name: 'vm', fingerprint: 'ffee0011'.repeat(4), link: 'relay' }),
      peer({ peerId: id('c'), name: 'Desk', fingerprint: '99999999'.repeat(4), link: 'offline' }),
    ],
  });
  w.transfers = [
    transfer(1, { state: 'pendingAccept', peerId: id('b'), fileName: 'holiday.zip' }),
    transfer(2, { direction: 'outgoing', peerId: id('a'), state: 'sending', offset: 1_000_000, fileName: 'a.iso' }),
    transfer(3, { direction: 'outgoing', peerId: id('b'), state: 'sending', offset: 2_000_000, fileName: 'b.iso' }),
    transfer(4, { direction: 'outgoing', peerId: id('c'), state: 'failed', reason: 'E_TRANSFER_HASH_MISMATCH', updatedAt: now - 60_000 }),
  ];
  w.clipboard = [
    { seq: 2, kind: 'received', at: now - 60_000, peers: [id('b')], len: 42, eventId: 'e'.repeat(32), applied: true, limit: null },
    { seq: 1, kind: 'sent', at: now - 120_000, peers: [id('a')], len: 12, eventId: null, applied: false, limit: null },
  ];
  w.defaultTarget = { defaultPeer: id('a'), lastUsed: null };
  return w;
}

async function toTransfers(page) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: /Transfers/ }).click();
  await page.getByRole('heading', { name: 'Transfers', level: 1 }).waitFor();
}

test('two devices of one name: transfer rows, their errors, the filter, the offer card and the send report', async () => {
  const failed = [
    { peerId: id('a'), fileName: 'big.iso', error: { error: 'refused', code: 'E_QUOTA_EXCEEDED' } },
    { peerId: id('b'), fileName: 'big.iso', error: { error: 'refused', code: 'E_QUOTA_EXCEEDED' } },
  ];
  const page = await open(twins(), {
    transfer_choose_files: { ok: { sent: 0, folders: 0, failed, failedTotal: 2 } },
    transfer_pause: { err: { error: 'disconnected' } },
  });
  await toTransfers(page);
  const list = page.getByRole('region', { name: 'Transfer list' });
  const meta = async (file) => flat(await list.getByRole('listitem').filter({ hasText: file }).locator('.row-meta').innerText());
  await list.getByRole('listitem').filter({ hasText: 'b.iso' }).waitFor();
  assert.match(await meta('a.iso'), new RegExp(`^To vm ${VM1} · `));
  assert.match(await meta('b.iso'), new RegExp(`^To vm ${VM2} · `));
  assert.match(await meta('report-4.pdf'), /^To Desk · /, 'a name of its own stays as it is');
  assert.equal(await list.getByRole('listitem').filter({ hasText: 'a.iso' }).locator('.row-meta').getAttribute('title'), `To vm ${VM1}`);
  // A row whose action failed shows its error in place of its state, under the same name.
  await page.getByRole('button', { name: 'Pause b.iso' }).click();
  const erring = list.getByRole('listitem').filter({ hasText: 'The engine is not connected.' });
  await erring.waitFor();
  assert.match(flat(await erring.locator('.row-meta').innerText()), new RegExp(`^To vm ${VM2}`));

  const offer = page.locator('.offer-line');
  assert.equal(flat(await offer.locator('.line-cut').innerText()), `Incoming file from vm ${VM2}`);
  assert.equal(await offer.locator('.line-cut').getAttribute('title'), `Incoming file from vm ${VM2}`);

  const filter = page.getByLabel('Show transfers of');
  assert.deepEqual((await filter.locator('option').allInnerTexts()).map(flat), ['All devices', `vm ${VM1}`, `vm ${VM2}`, 'Desk']);
  const target = page.getByLabel('Default target');
  assert.deepEqual((await target.locator('option').allInnerTexts()).map(flat), ['Default: none', `Default: vm ${VM1}`, `Default: vm ${VM2}`, 'Default: Desk']);
  assert.equal(await target.getAttribute('title'), `Default: vm ${VM1}`);
  assert.equal(flat(await page.locator('.dropzone strong').innerText()), `Drop to send to vm ${VM1}`);

  await page.getByRole('button', { name: 'Choose files…' }).click();
  const notice = page.locator('.notice');
  await notice.waitFor();
  const lines = (await notice.locator('li').allInnerTexts()).map(flat);
  assert.deepEqual(lines, [`big.iso → vm ${VM1}: The action was refused. (E_QUOTA_EXCEEDED)`, `big.iso → vm ${VM2}: The action was refused. (E_QUOTA_EXCEEDED)`]);
  await screen(page, 'same-name-transfers');

  await filter.selectOption({ label: `vm ${VM2}` });
  assert.equal(await filter.getAttribute('title'), `vm ${VM2}`);
  await list.getByRole('listitem').filter({ hasText: 'a.iso' }).waitFor({ state: 'detached' });
  await screen(page, 'same-name-transfers-filter');
  await finish(page);
});

test('two devices of one name: the offer dialog, the Send to… picker and the drop countdown', async () => {
  const page = await open(twins());
  await toTransfers(page);
  await page.getByRole('button', { name: 'Review…' }).click();
  const offer = page.getByRole('dialog', { name: 'Incoming file' });
  await offer.getByRole('heading', { name: `vm ${VM2} wants to send you a file` }).waitFor();
  await screen(page, 'same-name-offer-dialog');
  await page.keyboard.press('Escape');
  await offer.waitFor({ state: 'detached' });

  await emit(page, 'send-choose', { id: 6, files: 2, firstName: 'a.txt' });
  const picker = page.getByRole('dialog', { name: 'Send to…' });
  const targets = picker.getByRole('button', { name: /^vm/ });
  await targets.first().waitFor();
  assert.deepEqual((await targets.allInnerTexts()).map(flat), [`vm ${VM1} Default target`, `vm ${VM2}`]);
  await screen(page, 'same-name-send-to-dialog');
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });

  await emit(page, 'send-pending', { id: 7, peerId: id('b'), files: 1, firstName: 'notes.txt', seconds: 5 });
  const banner = page.getByRole('status', { name: new RegExp(`^Sending notes\\.txt to vm ${VM2}\\. Cancel in [1-5] s$`) });
  await banner.waitFor();
  assert.match(flat(await banner.innerText()), new RegExp(`Sending notes\\.txt to vm ${VM2} in [1-5] s`));
  await screen(page, 'same-name-send-pending');
  await finish(page);
});

test('two devices of one name: the clipboard page, its per-device table and a received text', async () => {
  const page = await open(twins(), { clipboard_get: { ok: { text: 'hello', peerId: id('b'), receivedAt: Date.now() - 60_000, eventId: 'e'.repeat(32) } } });
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Clipboard', exact: true }).click();
  const table = page.locator('table.per-device');
  await table.waitFor();
  assert.deepEqual((await table.locator('tbody td:first-child').allInnerTexts()).map(flat), [`vm ${VM1}`, `vm ${VM2}`, 'Desk']);
  await page.getByRole('switch', { name: `Send to vm ${VM1}` }).waitFor();
  await page.getByRole('switch', { name: `Receive from vm ${VM2}` }).waitFor();
  const activity = (await page.locator('.card').filter({ hasText: 'Received from' }).locator('li .grow > div:first-child').allInnerTexts()).map(flat);
  assert.deepEqual(activity, [`Received from vm ${VM2}`, `Sent to vm ${VM1}`]);
  await screen(page, 'same-name-clipboard');
  await page.getByRole('button', { name: 'Show content' }).click();
  await page.getByRole('dialog', { name: `Clipboard text from vm ${VM2}` }).waitFor();
  await screen(page, 'same-name-clipboard-text-dialog');
  await finish(page);
});

test('two devices of one name: a device page, its revoke dialog and the one to pair again', async () => {
  const w = twins();
  w.snapshot.peers.push(peer({ peerId: id('e'), name: 'vm', fingerprint: '12345678'.repeat(4), state: 'needsRepair', link: 'offline' }));
  const page = await open(w);
  await page.getByRole('heading', { name: 'Your devices' }).waitFor();
  assert.match(flat(await page.locator('.attention').innerText()), /vm 12345678 needs to be paired again/);
  await screen(page, 'same-name-devices');
  await page.locator('.device-row').filter({ hasText: VM2 }).click();
  await page.getByRole('heading', { name: `vm ${VM2}`, level: 1 }).waitFor();
  await page.getByRole('button', { name: 'Revoke…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Revoke device' });
  await dialog.getByRole('heading', { name: `Revoke vm ${VM2}?` }).waitFor();
  await dialog.getByRole('button', { name: `Revoke vm ${VM2}` }).waitFor();
  await screen(page, 'same-name-revoke-dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await screen(page, 'same-name-device-detail');
  await finish(page);
});
