// Drives a headless Chromium for the browser tests over the DevTools protocol.
//
//   node cdp.mjs PORT
//
// Connects to the browser's DevTools at 127.0.0.1:PORT, then reads one JSON command
// per line on standard input and answers each with one JSON line on standard output:
//   {"op":"goto","url":U}            load U, following redirects -> {"url","text","status"}
//   {"op":"click","selector":S}      click S and wait for the next page -> {"url","text","status"}
//   {"op":"eval","expr":E}           the value of E (a promise is awaited) -> {"value"}
//   {"op":"cookies"}                 every cookie the browser holds -> {"cookies":[...]}
//   {"op":"forget","name":N,"url":U} removes cookie N of U -> {}
// A command that fails answers {"error": text}.
import CDP from 'chrome-remote-interface';
import readline from 'node:readline';

const port = Number(process.argv[2]);
const client = await CDP({ host: '127.0.0.1', port });
const { Page, Runtime, Network } = client;
await Page.enable();
await Network.enable();

if (process.env.TARVO_BROWSER_LOG) {
  for (const ev of ['loadEventFired', 'frameNavigated', 'frameStartedLoading', 'frameStoppedLoading', 'frameRequestedNavigation']) {
    Page[ev]((p) => process.stderr.write(`cdp: ${ev} ${JSON.stringify(p).slice(0, 200)}\n`));
  }
  Network.responseReceived(({ type, response }) => process.stderr.write(`cdp: response ${type} ${response.status} ${response.url}\n`));
}

// The status of the last document the browser loaded (redirects are not documents).
let status = 0;
Network.responseReceived(({ type, response }) => {
  if (type === 'Document') status = response.status;
});

async function page() {
  const { result } = await Runtime.evaluate({
    expression: '({url: location.href, text: document.body ? document.body.innerText.trim() : ""})',
    returnByValue: true,
  });
  return { ...result.value, status };
}

async function loading(start) {
  const loaded = Page.loadEventFired();
  await start();
  await loaded;
  return page();
}

const ops = {
  goto: ({ url }) => loading(() => Page.navigate({ url })),
  click: ({ selector }) =>
    loading(() => Runtime.evaluate({ expression: `document.querySelector(${JSON.stringify(selector)}).click()` })),
  eval: async ({ expr }) => {
    const r = await Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return { value: r.result.value };
  },
  cookies: async () => ({ cookies: (await Network.getAllCookies()).cookies }),
  forget: async ({ name, url }) => {
    await Network.deleteCookies({ name, url });
    return {};
  },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let out;
  try {
    const cmd = JSON.parse(line);
    out = await ops[cmd.op](cmd);
  } catch (e) {
    out = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
await client.close();
