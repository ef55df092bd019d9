// The tasks page and its JSON API: tasks added, changed and deleted from
// the page and still so after a reload; a refused task shows the API's
// 400; and the API's statuses as Node's fetch sees them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertQuiet, loads, openPage, useSite } from './session.mjs';

const site = useSite();

// The page once its list has been loaded from the API.
async function openTasks(t) {
  const page = await openPage(t, site, '/tasks.html');
  await page.locator('#tasks[data-loaded="yes"]').waitFor({ state: 'attached' });
  return page;
}

async function reload(page) {
  await loads(page, 1, () => page.reload());
  await page.locator('#tasks[data-loaded="yes"]').waitFor({ state: 'attached' });
}

// The tasks as the list shows them: title, and whether ticked.
function listed(page) {
  return page.$$eval('#tasks li', (items) => items.map((li) =>
    [li.querySelector('input.title').value, li.querySelector('input[type=checkbox]').checked]));
}

// The list item of the task with this title (its input's value, as shown).
async function item(page, title) {
  const index = (await listed(page)).findIndex(([shown]) => shown === title);
  assert.ok(index >= 0, `no task "${title}"`);
  return page.locator('#tasks li').nth(index);
}

async function add(page, title) {
  await page.getByLabel('New task').fill(title);
  await page.getByRole('button', { name: 'Add' }).click();
  await page.locator('#status', { hasText: / added\.$/ }).waitFor();
}

const markup = 'Write <b>tests</b> & "docs"';

test('tasks are added, changed and deleted, and stay so', async (t) => {
  const page = await openTasks(t);
  assert.equal(await page.locator('h1').textContent(), 'Tasks');
  assert.ok(await page.locator('#empty').isVisible());

  await add(page, 'Buy milk');
  await add(page, markup);
  assert.deepEqual(await listed(page), [['Buy milk', false], [markup, false]]);
  assert.equal(await page.locator('#tasks b').count(), 0); // a title is text, never markup
  assert.ok(await page.locator('#empty').isHidden());

  await (await item(page, 'Buy milk')).getByLabel('done').check();
  await page.locator('#status', { hasText: / done\.$/ }).waitFor();
  await (await item(page, markup)).getByLabel('title').fill('Write tests, then docs');
  await (await item(page, 'Write tests, then docs')).getByRole('button', { name: 'Save' }).click();
  await page.locator('#status', { hasText: / renamed\.$/ }).waitFor();
  await reload(page);
  assert.deepEqual(await listed(page), [['Buy milk', true], ['Write tests, then docs', false]]);

  await (await item(page, 'Buy milk')).getByRole('button', { name: 'Delete' }).click();
  await page.locator('#status', { hasText: / deleted\.$/ }).waitFor();
  await reload(page);
  assert.deepEqual(await listed(page), [['Write tests, then docs', false]]);
  assertQuiet(page);

  // Another browser sees the same list.
  const other = await openTasks(t);
  assert.deepEqual(await listed(other), [['Write tests, then docs', false]]);
  assertQuiet(other);
});

test('a task the API refuses shows its 400', async (t) => {
  const page = await openTasks(t);
  const before = await listed(page);
  await page.getByLabel('New task').fill('   ');
  await page.getByRole('button', { name: 'Add' }).click();
  await page.locator('#status.error', { hasText: '400: title must not be empty' }).waitFor();
  assert.deepEqual(await listed(page), before);
  assert.deepEqual(page.uncaught, []);
  // The browser itself notes the refused request, and nothing else.
  assert.equal(page.consoleErrors.length, 1, page.consoleErrors.join('\n'));
  assert.match(page.consoleErrors[0], /status of 400/);
});

test('the API answers 200, 201, 400, 404 and 405', async () => {
  const url = (path) => site.tarn.url('/lua/tasks' + path);
  const call = async (method, path, body) => {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const response = await fetch(url(path), options);
    assert.equal(response.headers.get('content-type'), 'application/json');
    return { status: response.status, headers: response.headers, body: await response.json() };
  };

  const created = await call('POST', '', { title: ' Caf\u00e9 \u{1F600} ', done: true });
  assert.equal(created.status, 201);
  const id = created.body.id;
  assert.ok(Number.isInteger(id));
  assert.deepEqual(created.body, { id, title: 'Caf\u00e9 \u{1F600}', done: true });
  assert.equal(created.headers.get('location'), `/lua/tasks/${id}`);

  const one = await call('GET', `/${id}`);
  assert.deepEqual([one.status, one.body], [200, created.body]);
  const listed = await call('GET', '');
  assert.equal(listed.status, 200);
  assert.ok(Array.isArray(listed.body));
  assert.deepEqual(listed.body.find((task) => task.id === id), created.body);

  const changed = await call('PATCH', `/${id}`, { done: false });
  assert.deepEqual([changed.status, changed.body], [200, { id, title: 'Caf\u00e9 \u{1F600}', done: false }]);
  const put = await call('PUT', `/${id}`, { title: 'x' });
  assert.deepEqual([put.status, put.body], [200, { id, title: 'x', done: false }]);

  for (const [method, path, body, message] of [
    ['POST', '', '{"title": "a",}', /^the body is not JSON: line 1, column 15: comma before '}'$/],
    ['POST', '', '[1, 2]', /^the body must be a JSON object$/],
    ['POST', '', { done: true }, /^a task needs a title$/],
    ['POST', '', { title: 5 }, /^title must be a string$/],
    ['POST', '', { title: 'a'.repeat(201) }, /^title must be at most 200 characters$/],
    ['POST', '', { title: 'a', owner: 'me' }, /^unknown field owner$/],
    ['PATCH', `/${id}`, { done: 'yes' }, /^done must be true or false$/],
  ]) {
    const reply = await call(method, path, body);
    assert.equal(reply.status, 400, `${method} ${JSON.stringify(body)}`);
    assert.match(reply.body.error, message);
  }

  for (const [method, path, body] of [
    ['GET', '/999999'], ['GET', '/abc'], ['GET', '/1/2'], ['GET', '/99999999999999999999'],
    ['PATCH', '/999999', { done: true }], ['DELETE', '/999999'],
  ]) {
    const reply = await call(method, path, body);
    assert.deepEqual([reply.status, reply.body], [404, { error: 'no such task' }], `${method} ${path}`);
  }

  const wrong = await call('PUT', '');
  assert.equal(wrong.status, 405);
  assert.equal(wrong.headers.get('allow'), 'GET, POST');

  assert.deepEqual((await call('DELETE', `/${id}`)).body, { deleted: id });
  assert.equal((await call('GET', `/${id}`)).status, 404);
});
