import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, finish, screen, waitCalls, calls, emit, answer } from './harness.mjs';
import { world, transfer, id, HOUR } from './world.mjs';

async function toTransfers(page) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: /Transfers/ }).click();
  await page.getByRole('heading', { name: 'Transfers', level: 1 }).waitFor();
}

test('transfers: rows, states, reasons and row actions', async () => {
  const page = await open(world());
  await toTransfers(page);
  const list = page.getByRole('region', { name: 'Transfer list' });
  await list.getByRole('listitem').filter({ hasText: 'holiday.zip' }).waitFor();
  const text = await list.innerText();
  assert.match(text, /Waiting for your answer/);
  assert.match(text, /1.4 MiB of 4.8 MiB/);
  assert.match(text, /Paused by you/);
  assert.match(text, /Waiting: the other device is at its limit/);
  assert.match(text, /Completed\s+Today, \d\d:\d\d/);
  assert.match(text, /Failed\s+Yesterday, \d\d:\d\d · The file arrived damaged/);
  assert.ok(!/Stopped \(E_CANCELLED\)/.test(text));
  assert.match(await page.locator('main .sub').first().innerText(), /1 sending · 1 receiving · 1 waiting for you/);
  await page.getByRole('button', { name: 'Pause report-2.pdf' }).click();
  assert.deepEqual((await waitCalls(page, 'transfer_pause'))[0], { peerId: id('a'), transferId: transfer(2).transferId, direction: 'incoming' });
  await answer(page, 'transfer_resume', { err: { error: 'refused', code: 'E_PROTOCOL_VIOLATION' } });
  await page.getByRole('button', { name: 'Resume report-3.pdf' }).click();
  await list.getByText('This transfer is not in a state that allows this. (E_PROTOCOL_VIOLATION)').waitFor();
  await page.getByRole('button', { name: 'Show in folder' }).click();
  await waitCalls(page, 'transfer_reveal');
  await emit(page, 'engine-transfer-progress', { transferId: transfer(2).transferId, peerId: id('a'), incoming: true, transferred: 3_000_000, durable: 2_500_000, rate: 1_048_576 });
  await list.getByText('2.4 MiB of 4.8 MiB · 1.0 MiB/s · about 2 s left').waitFor();
  await page.getByRole('button', { name: 'Finished', exact: true }).click();
  assert.equal(await list.locator('li').count(), 3);
  await page.getByRole('button', { name: 'Clear finished' }).click();
  await page.getByText('No transfer matches this filter.').waitFor();
  await page.getByRole('button', { name: 'All', exact: true }).click();
  await screen(page, 'transfers');
  await finish(page);
});

test('a stalled transfer drops its rate and time left once nothing has moved for two seconds', async () => {
  const page = await open(world());
  await toTransfers(page);
  const list = page.getByRole('region', { name: 'Transfer list' });
  const progress = (n) => ({ transferId: transfer(2).transferId, peerId: id('a'), incoming: true, transferred: n, durable: n, rate: 1_048_576 });
  await emit(page, 'engine-transfer-progress', progress(3_000_000));
  await list.getByText('2.9 MiB of 4.8 MiB · 1.0 MiB/s · about 2 s left').waitFor();
  // No report comes while it stalls: the row goes stale on its own.
  await list.getByText('2.9 MiB of 4.8 MiB', { exact: true }).waitFor();
  await emit(page, 'engine-transfer-progress', progress(3_500_000));
  await list.getByText('3.3 MiB of 4.8 MiB · 1.0 MiB/s · about 1 s left').waitFor();
  await finish(page);
});

test('offer dialog: folder choice, accept, reject failure and a gone offer', async () => {
  const page = await open(world(), { transfer_choose_folder: { ok: { id: 3, path: '/media/usb' } } });
  await toTransfers(page);
  await page.getByRole('button', { name: 'Accept…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Incoming file' });
  await dialog.getByText('Laptop wants to send you a file').waitFor();
  assert.equal(await dialog.getByLabel('Save to').inputValue(), '/home/me/Downloads');
  await dialog.getByRole('button', { name: 'Change…' }).click();
  await page.waitForFunction(() => document.querySelector('#save-to')?.value === '/media/usb');
  await screen(page, 'offer-dialog');
  await answer(page, 'transfer_cancel', [{ err: { error: 'disconnected' } }]);
  await dialog.getByRole('button', { name: 'Reject' }).click();
  await dialog.getByText('The engine is not connected.').waitFor();
  await dialog.getByRole('button', { name: 'Accept', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'transfer_accept'))[0], { peerId: id('a'), transferId: transfer(1).transferId, destination: 3 });
  await emit(page, 'tray-attention', `offer:${transfer(1).transferId}`);
  await dialog.waitFor();
  await emit(page, 'engine-transfer', { offer: false, transfer: transfer(1, { state: 'receiving', updatedAt: Date.now() }) });
  await dialog.getByText('This offer is no longer waiting for your answer.').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await finish(page);
});

test('a long transfer list is drawn virtually and reads more history on scroll', async () => {
  const now = Date.now();
  const many = Array.from({ length: 400 }, (_, i) => transfer(100 + i, { state: 'completed', updatedAt: now - HOUR - i * 1000 }));
  const page = await open(world({ transfers: many }));
  await toTransfers(page);
  const list = page.getByRole('region', { name: 'Transfer list' });
  await list.getByRole('listitem').filter({ hasText: 'report-100.pdf' }).waitFor();
  assert.deepEqual((await calls(page, 'transfer_list')).map((a) => a.cursor), [null, null]);
  const drawn = await list.locator('li').count();
  assert.ok(drawn > 5 && drawn <= 24, `${drawn} rows drawn`);
  for (let i = 0; i < 20 && (await page.getByRole('button', { name: 'Show more' }).count()) > 0; i += 1) {
    const before = (await calls(page, 'transfer_list')).length;
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction((n) => window.__fake.called('transfer_list').length > n && !document.querySelector('.vlist + button[disabled]'), before);
  }
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await list.getByRole('listitem').filter({ hasText: 'report-499.pdf' }).waitFor();
  const cursors = (await calls(page, 'transfer_list')).map((a) => a.cursor);
  assert.deepEqual(cursors.slice(1), [null, '50', '100', '150', '200', '250', '300', '350']);
  assert.ok((await list.locator('li').count()) <= 24);
  await page.getByRole('button', { name: 'Show more' }).waitFor({ state: 'detached' });
  await screen(page, 'transfers-long-list');
  await finish(page);
});

test('sending: targets, the notice, the pending banner, Send to… and drops', async () => {
  const failed = [
    { peerId: id('b'), fileName: 'big.iso', error: { error: 'refused', code: 'E_QUOTA_EXCEEDED' } },
    { peerId: id('b'), fileName: 'r\uFFFDsum\uFFFD.pdf', error: { error: 'notText' } },
  ];
  const summary = { sent: 1, folders: 2, failed, failedTotal: 4 };
  const page = await open(world(), { transfer_choose_files: { ok: summary }, send_choose_pick: [{ err: { error: 'unavailable' } }] });
  await toTransfers(page);
  const pills = page.getByRole('group', { name: 'Choose files to:' });
  assert.equal(await pills.getByRole('button', { name: /Living room/ }).getAttribute('aria-pressed'), 'false');
  await pills.getByRole('button', { name: /Pixel/ }).click();
  await page.getByRole('button', { name: 'Choose files…' }).click();
  assert.deepEqual((await waitCalls(page, 'transfer_choose_files'))[0], { peerIds: [id('a')] });
  const notice = page.locator('.notice');
  await notice.getByText('2 folders were skipped. Folders are not supported yet.').waitFor();
  assert.match(await notice.innerText(), /big\.iso → Pixel: The action was refused\. \(E_QUOTA_EXCEEDED\)/);
  assert.match(await notice.innerText(), /r\uFFFDsum\uFFFD\.pdf → Pixel: The file’s name, or the name of a folder it is in, is not valid text, so it cannot be sent\./);
  assert.match(await notice.innerText(), /2 more could not be sent\./);
  await screen(page, 'send-report');
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await emit(page, 'transfer-drop', { dropId: 9, files: 2, folders: 1 });
  assert.deepEqual((await waitCalls(page, 'send_dropped_start'))[0], { dropId: 9, folders: 1 });
  await emit(page, 'send-pending', { id: 4, peerId: id('a'), files: 1, firstName: 'notes.txt', seconds: 5 });
  const banner = page.getByRole('status', { name: /Sending notes.txt to/ });
  await banner.waitFor();
  assert.match(await banner.innerText(), /Sending notes\.txt to Laptop in [45] s/);
  await screen(page, 'send-pending');
  await page.keyboard.press('Escape');
  await banner.waitFor({ state: 'detached' });
  assert.deepEqual((await waitCalls(page, 'send_cancel'))[0], { id: 4 });
  await emit(page, 'send-choose', { id: 6, files: 3, firstName: 'a.txt' });
  const dialog = page.getByRole('dialog', { name: 'Send to…' });
  await dialog.getByText('Choose the device that gets 3 files.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: /Living room/ }).isDisabled(), true);
  await screen(page, 'send-to-dialog');
  await dialog.getByRole('button', { name: /Pixel/ }).click();
  await dialog.getByText('The engine is not connected.').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'send_choose_discard'), [{ id: 6 }]);
  await emit(page, 'send-busy', null);
  await page.getByText('Nothing was sent; try again when it is finished.', { exact: false }).waitFor();
  await finish(page);
});

test('a drop of names that are not text beside one that is: each refused file is named with its reason', async () => {
  const page = await open(world());
  await toTransfers(page);
  await emit(page, 'transfer-drop', { dropId: 3, files: 3, folders: 0 });
  assert.deepEqual((await waitCalls(page, 'send_dropped_start'))[0], { dropId: 3, folders: 0 });
  const notText = { error: 'notText' };
  const failed = [
    { peerId: id('a'), fileName: 'bad\uFFFD\uFFFDname.txt', error: notText },
    { peerId: id('a'), fileName: 'inside.txt', error: notText },
  ];
  await emit(page, 'send-done', { sent: 1, folders: 0, failed, failedTotal: 2 });
  const notice = page.locator('.notice');
  await notice.waitFor();
  const text = await notice.innerText();
  const reason = 'The file’s name, or the name of a folder it is in, is not valid text, so it cannot be sent.';
  assert.ok(text.includes(`bad\uFFFD\uFFFDname.txt → Laptop: ${reason}`), text);
  assert.ok(text.includes(`inside.txt → Laptop: ${reason}`), text);
  assert.ok(!/more could not be sent/.test(text), text);
  await screen(page, 'drop-not-text');
  await finish(page);
});

test('a drop while another page is shown starts no send', async () => {
  const page = await open(world());
  await page.getByRole('button', { name: 'Clipboard', exact: true }).click();
  await emit(page, 'transfer-drop', { dropId: 2, files: 1, folders: 0 });
  await page.getByRole('heading', { name: 'Clipboard', level: 1 }).waitFor();
  assert.deepEqual(await calls(page, 'send_dropped_start'), []);
  await finish(page);
});
