import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, finish, screen, waitCalls, calls, emit } from './harness.mjs';
import { world, snapshot, peer, id, transfer } from './world.mjs';

test('devices: the list, its summary and the attention card', async () => {
  const page = await open(world());
  await page.getByRole('heading', { name: 'Your devices' }).waitFor();
  const text = await page.locator('main').innerText();
  assert.match(text, /2 of 4 devices online · Relay connected/);
  assert.match(text, /Incoming file from Laptop/);
  assert.match(text, /Old tablet needs to be paired again/);
  assert.ok(!text.includes('Gone'), 'revoked peers are not listed');
  assert.match(await page.locator('.side').innerText(), /Syncing\s+Engine runs inside this app/);
  assert.equal(await page.getByRole('button', { name: /Transfers/ }).locator('.badge').innerText(), '1');
  await screen(page, 'devices');
  await finish(page);
});

test('devices: two devices of one name are told apart in the list and among the send targets', async () => {
  const peers = [
    peer({ peerId: id('a'), name: 'vm', fingerprint: '0123abcd'.repeat(4) }),
    peer({ peerId: id('b'), name: 'vm', fingerprint: 'ffee0011'.repeat(4), link: 'offline' }),
    peer({ peerId: id('c'), name: 'Desk', fingerprint: '99999999'.repeat(4) }),
  ];
  const page = await open(world({ snapshot: snapshot({ peers }), transfers: [] }));
  await page.getByRole('heading', { name: 'Your devices' }).waitFor();
  const rows = page.locator('.device-row .row-title');
  assert.deepEqual((await rows.allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim()), ['vm 0123ABCD', 'vm FFEE0011', 'Desk']);
  await screen(page, 'devices-same-name');
  await page.getByRole('button', { name: /Transfers/ }).click();
  const targets = page.locator('.targets .toggle-pill');
  await targets.first().waitFor();
  assert.deepEqual((await targets.allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim()), ['vm 0123ABCD', 'vm FFEE0011 · offline', 'Desk']);
  await finish(page);
});

test('devices: empty list, terms link and engine missing', async () => {
  const page = await open(world({ snapshot: snapshot({ peers: [], relay: 'notConfigured', relays: [] }), transfers: [] }));
  await page.getByRole('heading', { name: 'No device is paired yet' }).waitFor();
  await page.getByRole('button', { name: 'terms of use' }).click();
  await waitCalls(page, 'update_notice_open_terms_page');
  await screen(page, 'devices-empty');
  await finish(page);
  const none = await open({ ...world(), snapshot: null });
  await none.getByText('The engine is not connected in this build.').waitFor();
  assert.match(await none.locator('.side').innerText(), /Not running/);
  await finish(none);
});

test('device detail: permissions send only what changed, default target, alias', async () => {
  const page = await open(world());
  await page.getByRole('button', { name: /^Laptop/ }).click();
  await page.getByRole('heading', { name: 'Identity' }).waitFor();
  await page.getByRole('button', { name: 'Accept automatically' }).click();
  assert.deepEqual((await waitCalls(page, 'peer_set_policy'))[0], { peerId: id('a'), policy: { acceptMode: 'auto' } });
  await page.getByLabel('Largest file').selectOption({ label: '10 GiB' });
  assert.deepEqual((await waitCalls(page, 'peer_set_policy', 2))[1].policy, { maxFileSize: { bytes: 10 * 1024 ** 3 } });
  await page.getByLabel('Largest file').selectOption({ label: 'No limit' });
  await page.getByRole('button', { name: 'Ask me' }).click();
  assert.equal((await calls(page, 'peer_set_policy')).length, 2, 'choosing the current values sends nothing');
  await page.getByRole('button', { name: 'Make default target' }).click();
  assert.deepEqual((await waitCalls(page, 'default_target_set'))[0], { peerId: id('a') });
  const alias = page.getByLabel('Your alias');
  await alias.fill('Work laptop');
  await alias.press('Enter');
  assert.deepEqual((await waitCalls(page, 'peer_rename'))[0], { peerId: id('a'), alias: 'Work laptop' });
  await screen(page, 'device-detail');
  await finish(page);
});

test('revoke dialog: Escape closes, a refusal shows, confirm revokes', async () => {
  const page = await open(world(), { peer_revoke: [{ err: { error: 'refused', code: 'E_NOT_FOUND' } }] });
  await page.getByRole('button', { name: /^Pixel/ }).click();
  await page.getByRole('button', { name: 'Revoke…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Revoke device' });
  await dialog.waitFor();
  assert.equal(await page.locator('main').getAttribute('inert'), '');
  await screen(page, 'revoke-dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('button', { name: 'Revoke Pixel' }).click();
  await dialog.getByText('That device or relay is not known any more. (E_NOT_FOUND)').waitFor();
  await page.getByRole('button', { name: 'Revoke Pixel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'peer_revoke')).length, 2);
  await page.getByRole('heading', { name: 'Your devices' }).waitFor();
  await finish(page);
});

test('a hostile peer name is marked, isolated and cut', async () => {
  const evil = `\u202Efdp.exe\u200B${'W'.repeat(200)}`;
  const w = world();
  w.snapshot.peers[0] = peer({ name: evil });
  const page = await open(w);
  const title = page.locator('.device-row .row-title').first();
  const text = await title.innerText();
  assert.ok(text.startsWith('‹U+202E›fdp.exe‹U+200B›WWW'), text);
  assert.ok(!text.includes('\u202E') && !text.includes('\u200B'));
  const cut = await title.locator('.cut-stem').evaluate((el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis');
  assert.ok(cut, 'the long name is cut with an ellipsis');
  assert.ok((await title.locator('.cut').getAttribute('title')).startsWith('‹U+202E›fdp.exe‹U+200B›WWW'), 'the whole name is the tooltip');
  assert.equal(await page.locator('.device-row bdi.name').first().evaluate((el) => getComputedStyle(el).unicodeBidi), 'isolate');
  await screen(page, 'devices-hostile-name');
  await page.getByRole('button', { name: /fdp\.exe/ }).first().click();
  assert.equal(await page.getByLabel('Your alias').inputValue(), '', 'an alias field with hidden characters starts empty');
  const placeholder = await page.getByLabel('Your alias').getAttribute('placeholder');
  assert.ok(placeholder.startsWith('‹U+202E›fdp.exe‹U+200B›'), placeholder);
  await finish(page);
});

test('a hostile file name is marked in the labels and tooltips of its row', async () => {
  const evil = '\u202Etxt.exe';
  const w = world();
  w.transfers = [transfer(1, { fileName: evil }), transfer(2, { fileName: evil, state: 'pendingAccept' })];
  const page = await open(w);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: /Transfers/ }).click();
  await page.getByRole('heading', { name: 'Transfers', level: 1 }).waitFor();
  const list = page.getByRole('region', { name: 'Transfer list' });
  await list.locator('li').first().waitFor();
  const labels = await list.evaluate((el) =>
    [...el.querySelectorAll('[aria-label], [title]')].flatMap((n) => [n.getAttribute('aria-label'), n.getAttribute('title')]).filter(Boolean),
  );
  const named = labels.filter((l) => l.includes('txt.exe'));
  assert.ok(named.length >= 3, `labels: ${JSON.stringify(labels)}`);
  for (const l of named) assert.ok(l.includes('‹U+202E›txt.exe') && !l.includes('\u202E'), JSON.stringify(l));
  await finish(page);
});

test('engine banners: attached and reconnecting, no tray, conditions', async () => {
  const w = world({ tray: 'unavailable' });
  w.snapshot = snapshot({ mode: 'attached', connection: 'reconnecting', reconnectAttempt: 4, conditions: ['storageFailure'] });
  const page = await open(w);
  const main = page.locator('main');
  await main.getByText('Reconnecting… (attempt 4)').waitFor();
  assert.ok(!(await main.innerText()).includes('Connected to the brindlex background service.'));
  await main.getByText('brindlex has no tray icon on this system.').waitFor();
  await page.getByRole('alert').filter({ hasText: 'brindlex could not write its data.' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Pair device' }).first().isDisabled(), true);
  await page.getByRole('button', { name: 'Retry now' }).click();
  await waitCalls(page, 'engine_retry');
  await emit(page, 'engine-state', snapshot({ revision: 0, mode: 'attached' }));
  await main.getByText('Reconnecting… (attempt 4)').waitFor();
  await emit(page, 'engine-state', snapshot({ revision: 2, mode: 'attached' }));
  await main.getByText('Connected to the brindlex background service.').waitFor();
  await screen(page, 'banners-engine');
  await finish(page);
});
