// What the page shows now, in the terms the tests compare.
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
