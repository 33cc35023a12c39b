// Lets a test decide every answer the page receives, while the page still goes through the
// window's own bridge: the bridge posts each invocation to the window's message handler, and the
// stand-in takes that handler's place. `kvibFake.answers[command]` is a value, a function of the
// arguments (a throw becomes the command's error text), or "hold" (the call waits until the test
// settles it); a command without an answer goes on to the window. Events reach the page the way
// the window delivers them. Every call is recorded for the test to read.
(function () {
  const handler = window.webkit.messageHandlers.kvib;
  const windowPost = handler.postMessage.bind(handler);
  const fake = { calls: [], answers: {}, held: [] };
  const reply = (value) => Promise.resolve(JSON.stringify(value === undefined ? null : value));
  const refuse = (error) => Promise.reject(new Error(String(error)));

  handler.postMessage = function (message) {
    const command = message.cmd;
    const args = message.args;
    fake.calls.push({ command: command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    const answer = fake.answers[command];
    if (answer === "hold") {
      return new Promise(function (resolve, reject) {
        fake.held.push({ command: command, args: args, resolve: resolve, reject: reject });
      });
    }
    if (answer === undefined) {
      return windowPost(message);
    }
    try {
      return reply(typeof answer === "function" ? answer(args) : answer);
    } catch (error) {
      return refuse(error);
    }
  };

  // Answers the oldest held call of a command (the newest with `newest`): with a value, or with an
  // error text.
  fake.settle = function (command, value, rejection, newest) {
    const matches = function (h) { return h.command === command; };
    const index = newest ? fake.held.findLastIndex(matches) : fake.held.findIndex(matches);
    const call = fake.held.splice(index, 1)[0];
    if (rejection !== undefined) {
      call.reject(new Error(String(rejection)));
    } else {
      call.resolve(JSON.stringify(value === undefined ? null : value));
    }
  };

  // Sends one "kvib-progress" event to the page through the window's own delivery; answers how
  // many of the page's handlers read its message, that is how many subscriptions acted on it.
  fake.emit = function (payload) {
    let reads = 0;
    const counted = new Proxy(payload, {
      get: function (target, key) {
        if (key === "message") reads += 1;
        return target[key];
      },
    });
    window.__kvibEmit("kvib-progress", counted);
    return reads;
  };

  // Answers every preview like the gate does: the row of the asked serial is the selection, and
  // an eligible selection may be confirmed and written.
  fake.previewRows = function (rows, iso) {
    fake.rows = rows;
    fake.iso = iso || { media_id: "37-N", filename: "zelkor-37n.iso", size: 1048576, sha256: "ab".repeat(32) };
    fake.answers.gui_confirm_preview = function (args) { return fake.gate(args.serial); };
  };

  // The gate for `serial` over the rows of previewRows.
  fake.gate = function (serial) {
    const picked = fake.rows.find(function (r) { return r.serial === serial; }) || null;
    const confirmable = picked !== null && picked.eligible === true;
    return {
      phase: confirmable ? "awaiting_confirm" : "enumerating",
      iso: fake.iso,
      usb: fake.rows,
      selected: picked,
      can_confirm: confirmable,
      write_allowed: confirmable,
    };
  };

  // Answers a held preview (the oldest, or the newest with `newest`) with the gate for the serial
  // it asked about.
  fake.answerPreview = function (newest) {
    const matches = function (h) { return h.command === "gui_confirm_preview"; };
    const call = newest ? fake.held.findLast(matches) : fake.held.find(matches);
    fake.settle("gui_confirm_preview", fake.gate(call.args.serial), undefined, newest);
  };

  fake.count = function (command) {
    return fake.calls.filter(function (c) { return c.command === command; }).length;
  };

  window.kvibFake = fake;
})();
