// Behaviour of the stand-in panel. Tests write their own copy of this file before packing.
window.VPN_CFG = {
  initialLocation: "United States - New York",
  locations: ["Best Choice", "United States - New York", "Japan - Tokyo", "Germany - Frankfurt am Main"],
  drawDelayMs: 300,     // the panel draws its button after this long
  connectMs: 300,       // "connecting" lasts this long
  neverConnect: false,  // a click goes to "connecting" and falls back to "disconnected"
  noButton: false       // the panel never draws its button
};
