// A small panel with the same contract as the real extension's: #ConnectionButton whose class
// starts with "connected"/"disconnected", .browsingFromlocation, and rows under "#Locations .list".
// Its state lives in the extension's localStorage, so it survives the tab like the real one's.
(function () {
  const cfg = window.VPN_CFG || {};
  const load = () => {
    try { return JSON.parse(localStorage.getItem("vpn_state")); } catch (e) { return null; }
  };
  const state = load() || { connected: false, location: cfg.initialLocation || "" };
  const save = () => localStorage.setItem("vpn_state", JSON.stringify(state));
  const count = (key) => localStorage.setItem(key, String(Number(localStorage.getItem(key) || 0) + 1));
  let phase = state.connected ? "connected" : "disconnected";

  const app = document.getElementById("app");
  const from = document.createElement("div");
  from.className = "browsingFromlocation";
  const button = document.createElement("button");
  button.id = "ConnectionButton";
  const list = document.createElement("div");
  list.className = "list";
  const locations = document.createElement("div");
  locations.id = "Locations";
  locations.appendChild(list);

  const draw = () => {
    from.textContent = state.location;
    button.className = phase + " big";
    button.textContent = phase;
  };

  const connectSoon = () => {
    phase = "connecting";
    draw();
    setTimeout(() => {
      if (cfg.neverConnect) {
        phase = "disconnected";
      } else {
        phase = "connected";
        state.connected = true;
        save();
      }
      draw();
    }, cfg.connectMs || 0);
  };

  button.addEventListener("click", () => {
    count("vpn_clicks");
    if (phase === "connected") {
      phase = "disconnected";
      state.connected = false;
      save();
      draw();
    } else if (phase === "disconnected") {
      connectSoon();
    }
  });

  for (const name of cfg.locations || []) {
    const row = document.createElement("div");
    row.className = "row";
    row.innerHTML = "<span class='flag'></span> <span class='name'></span> ";
    row.querySelector(".name").textContent = name;
    row.addEventListener("click", () => {
      count("vpn_row_clicks");
      state.location = name;
      save();
      if (phase === "connected") connectSoon();
      else draw();
    });
    list.appendChild(row);
  }

  setTimeout(() => {
    app.appendChild(from);
    if (!cfg.noButton) app.appendChild(button);
    app.appendChild(locations);
    draw();
  }, cfg.drawDelayMs || 0);
})();
