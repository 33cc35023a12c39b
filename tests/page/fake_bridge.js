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

  fake.count = function (command) {
    return fake.calls.filter(function (c) { return c.command === command; }).length;
  };

  window.__KVIB__ = fake;
})();
