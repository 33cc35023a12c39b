// Stands in for the window's bridge so that a test decides every answer the page receives.
// `answers[command]` is a value, a function of the arguments (a throw becomes a rejection),
// or "hold" (the call waits until the test settles it with `settle`); a command without an
// answer goes to the window's own bridge when there is one. Every call and every
// subscription is recorded for the test to read.
(function () {
  const real = window.__KVIB__;
  const fake = { calls: [], subscriptions: [], answers: {}, held: [] };

  fake.invoke = function (command, args) {
    fake.calls.push({ command: command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const answer = fake.answers[command];
    if (answer === "hold") {
      return new Promise(function (resolve, reject) {
        fake.held.push({ command: command, resolve: resolve, reject: reject });
      });
    }
    if (answer === undefined) {
      return real ? real.invoke(command, args) : Promise.resolve(null);
    }
    try {
      return Promise.resolve(typeof answer === "function" ? answer(args) : answer);
    } catch (error) {
      return Promise.reject(error);
    }
  };

  fake.listen = function (event, handler) {
    const subscription = { event: event, handler: handler, ended: false };
    fake.subscriptions.push(subscription);
    return Promise.resolve(function () { subscription.ended = true; });
  };

  // Delivers one event to a subscription, ended or not, as the window's bridge hands it over.
  fake.emit = function (index, payload) {
    fake.subscriptions[index].handler({ payload: payload });
  };

  // Answers the oldest held call of a command: with a value, or with a rejection text.
  fake.settle = function (command, value, rejection) {
    const index = fake.held.findIndex(function (h) { return h.command === command; });
    const call = fake.held.splice(index, 1)[0];
    if (rejection !== undefined) {
      call.reject(rejection);
    } else {
      call.resolve(value);
    }
  };

  // Answers every preview like the gate does: the row of the asked serial is the selection, and
  // an eligible selection may be confirmed and written.
  fake.previewRows = function (rows, iso) {
    fake.answers.gui_confirm_preview = function (args) {
      const picked = rows.find(function (r) { return r.serial === args.serial; }) || null;
      const confirmable = picked !== null && picked.eligible === true;
      return {
        phase: confirmable ? "awaiting_confirm" : "enumerating",
        iso: iso || { media_id: "37-N", filename: "zelkor-37n.iso", size: 1048576, sha256: "ab".repeat(32) },
        usb: rows,
        selected: picked,
        can_confirm: confirmable,
        write_allowed: confirmable,
      };
    };
  };

  fake.count = function (command) {
    return fake.calls.filter(function (c) { return c.command === command; }).length;
  };

  window.__KVIB__ = fake;
})();

// What the page shows now, in the terms the tests compare; kept apart from the bridge so that
// it outlives a test that removes the bridge.
window.kvibScreen = function () {
  const el = (id) => document.getElementById(id);
  const status = el("writeStatus");
  return {
    setup: !el("setup").hidden,
    workflow: !el("workflow").hidden,
    setupBody: el("setupBody").textContent,
    setupRestart: el("setupRestart").textContent,
    openFda: !el("openFda").hidden,
    hint: el("selectHint").textContent,
    rows: Array.from(el("list").children).map(function (row) {
      return {
        classes: row.className,
        name: row.querySelector(".name").textContent,
        sub: row.querySelector(".sub").textContent,
        elements: row.querySelectorAll(".name *, .sub *").length,
      };
    }),
    isoName: el("isoName").textContent,
    isoDetail: el("isoDetail").textContent,
    usbBadge: el("usbBadge").className,
    locked: el("usbPanel").classList.contains("lock-overlay") && getComputedStyle(el("list")).pointerEvents === "none",
    confirm: !el("confirmPanel").hidden,
    pickedName: el("pickedName").textContent,
    pickedSize: el("pickedSize").textContent,
    warning: Array.from(el("confirmWarn").children).map(function (line) { return line.textContent; }),
    startEnabled: !el("start").disabled,
    refreshEnabled: !el("refresh").disabled,
    cancelEnabled: !el("cancelSelect").disabled,
    status: status.textContent,
    statusClass: status.className,
    done: !el("donePanel").hidden,
    doneSha: el("doneSha").textContent,
  };
};
