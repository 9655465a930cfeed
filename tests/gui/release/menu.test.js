// The release window offers no context menu of the engine's own. Right-click, Down, Return picked
// Reload from that menu, and the page started over: on the request screen, it went back to the
// server confirmation, and the agent cancelled the loaded operation on its server. Here they change
// nothing on the window, and the operation goes on from the same screen to its signature. Watched through the window's pixels, since a release build has no
// automation; in development mode, as the demo runs (its server speaks plain HTTP on loopback).
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { before, test } = require('node:test');
const h = require('../harness');
const road = require('../demo_road');

// A point on the request screen's PIN field.
const PIN_SPOT = [260, 417];
before(() => {
  assert.ok(process.env.ONDREL_AGENT_PROGRAM && process.env.DEMO_SERVER, 'ONDREL_AGENT_PROGRAM and DEMO_SERVER name the programs');
});
// A token of its own: the release window test may make the demo's at the same time.
const demo = road.useDemoServer(path.join(h.OUTPUT_DIR, 'menu-token'));

test('a right-click on the request screen shows no menu, and Down, Return leave the page on the operation', async () => {
  let seen;
  const onRequest = async (screens, keyboard) => {
    // A click on the title first: the PIN field loses the focus, as it does to the right-click, and
    // its outline goes.
    await keyboard.clickAt(...road.TITLE_SPOT);
    const shown = await screens.changedFrom(screens.last, 'the PIN field without the focus');
    // Nothing should come of these: the window is looked at once it has stayed still.
    await keyboard.clickAt(...road.TITLE_SPOT, 3);
    const clicked = await screens.still();
    await road.shot('menu-2b-clique-direito.png');
    // Sent to whatever has the keyboard: a menu, had one opened.
    await keyboard.press('Down', 'Return');
    const keyed = await screens.still();
    await road.shot('menu-2c-baixo-enter.png');
    seen = { clicked: clicked === shown, keyed: keyed === shown };
    assert.deepEqual(seen, { clicked: true, keyed: true }, 'the window changed');
    // Back into the PIN field, as a person would after a stray click.
    await keyboard.clickAt(...PIN_SPOT);
  };
  const { view } = await road.pixelRoad({ agent: process.env.ONDREL_AGENT_PROGRAM, origin: demo.server.origin, conf: demo.conf, out: h.OUTPUT_DIR, prefix: 'menu', onRequest });
  assert.ok(seen, 'the request screen was shown');
  assert.equal(view.stage, 'valid');
});
