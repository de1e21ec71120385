// The panel over HTTPS behind its login, in headless Chromium (see login.sh):
//   node login_test.mjs URL CHROMIUM WORK_DIR PASSWORD
// The panel's address leads to the login page; a wrong password is told and
// the right one opens the panel, whose stream goes live and keeps coming;
// the session cookie is out of the page's scripts' reach; a session ended
// elsewhere takes the page to the login; the log-out button ends the
// session. The certificate is the test's own, self-signed.
import path from 'node:path';

import { check, fail, launchBrowser, openPage, step } from './browser.mjs';

const [url, chromium, work, password] = process.argv.slice(2);
const { browser, close } = await launchBrowser(chromium, work, { args: ['--ignore-certificate-errors'] });
try {
  const page = await openPage(browser);
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  check(page.url() === url + 'login', 'the panel\'s address led to ' + page.url() + ', not the login page');
  step('the login page');

  const logIn = async (typed) => {
    await page.type('#password', typed);
    await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }), page.click('#login')]);
  };
  await logIn(password + 'x');
  const message = await page.$eval('#message', (e) => e.textContent).catch(() => null);
  check(message === 'Wrong password.', 'a wrong password shows ' + JSON.stringify(message));
  check(page.url().endsWith('/login'), 'a wrong password led to ' + page.url());
  await page.screenshot({ path: path.join(work, 'login-page.png') });
  await logIn(password);
  check(page.url() === url, 'the right password led to ' + page.url());
  step('logged in');

  try {
    await page.waitForFunction(() => document.querySelector('#link')?.textContent === 'live', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#log')?.textContent.includes('number 5550100'),
                               { timeout: 20000 });
    // Live messages keep coming after the snapshot.
    const seen = await page.$eval('body', (b) => Number(b.dataset.messages));
    await page.waitForFunction((n) => Number(document.body.dataset.messages) >= n + 3, { timeout: 10000 }, seen);
  } catch {
    fail('the stream shows ' + JSON.stringify(await page.$eval('#link', (e) => e.textContent)) + ', ' +
         (await page.$eval('body', (b) => b.dataset.messages)) + ' messages, the log ' +
         JSON.stringify(await page.$eval('#log', (e) => e.textContent).catch(() => null)));
  }
  await page.screenshot({ path: path.join(work, 'login-panel.png') });
  step('the stream is live');
  if ((await page.evaluate(() => document.cookie)) !== '') fail('the page\'s scripts see the session cookie');
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name.startsWith('__Host-pavrino-session-'));
  if (!session || !session.httpOnly || !session.secure || session.sameSite !== 'Strict')
    fail('the session cookie is ' + JSON.stringify(cookies));

  // A session ended elsewhere ends the stream, and the page goes to the login.
  await page.evaluate(() => fetch('/logout', { method: 'POST' }));
  try {
    await page.waitForFunction(() => location.pathname === '/login', { timeout: 15000 });
  } catch {
    fail('the page stays at ' + page.url() + ' after its session ended');
  }
  step('the ended session leads to the login page');
  await page.goto(url + 'login', { waitUntil: 'domcontentloaded' });
  await logIn(password);
  // The snapshot says the login is on: the page shows its button.
  await page.waitForFunction(() => document.querySelector('#logout')?.hidden === false, { timeout: 15000 })
    .catch(() => fail('no log-out button'));
  await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }), page.click('#logout button')]);
  if (!page.url().endsWith('/login')) fail('logging out led to ' + page.url());
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  if (!page.url().endsWith('/login')) fail('after logging out the panel\'s address led to ' + page.url());
  step('logged out');
} finally {
  await close();
}
if (!process.exitCode) console.log('login: all checks passed; screenshots in ' + work);
