// The test extension's page, driven by a test over the DevTools protocol:
//   connect(NAME)        opens chrome.runtime.connectNative(NAME)
//   send(MESSAGE)        posts one message to the host
//   next(LIMIT_MS)       the next event not yet taken
//   answer(ID, LIMIT_MS) the events up to the answer to request ID (the message with
//                        that "id" and an "ok"), or up to the disconnect
// An event is {message, size} (size: the length of the message as JSON) or
// {disconnect: chrome.runtime.lastError's text, "" without one}. Every wait ends by
// LIMIT_MS at the latest with {timeout: true} as its last event, and at once with
// {closed: true} once the connection is gone and every event was taken.
'use strict';

let port = null;
const events = [];
let taken = 0;
let wake = [];

function record(e) {
  events.push(e);
  for (const w of wake.splice(0)) w();
}

function connect(name) {
  port = chrome.runtime.connectNative(name);
  port.onMessage.addListener((m) => record({ message: m, size: JSON.stringify(m).length }));
  port.onDisconnect.addListener(() => {
    const err = chrome.runtime.lastError;
    record({ disconnect: err ? err.message : '' });
    port = null;
  });
}

function send(message) {
  if (!port) throw new Error('not connected');
  port.postMessage(message);
}

// Takes events until done(event) holds or the limit passes.
async function take(done, limitMs) {
  const out = [];
  const until = Date.now() + limitMs;
  for (;;) {
    while (taken < events.length) {
      const e = events[taken++];
      out.push(e);
      if (done(e)) return out;
    }
    if (!port) {
      out.push({ closed: true });
      return out;
    }
    const left = until - Date.now();
    if (left <= 0) {
      out.push({ timeout: true });
      return out;
    }
    await new Promise((resolve) => {
      const t = setTimeout(resolve, left);
      wake.push(() => {
        clearTimeout(t);
        resolve();
      });
    });
  }
}

async function next(limitMs) {
  return (await take(() => true, limitMs))[0];
}

function answer(id, limitMs) {
  return take((e) => 'disconnect' in e || (e.message && e.message.id === id && 'ok' in e.message), limitMs);
}
