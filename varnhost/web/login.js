"use strict";
document.getElementById("login").onsubmit = async (ev) => {
  ev.preventDefault();
  const user = document.getElementById("user").value, password = document.getElementById("password").value;
  try {
    await varn.api("POST", "/api/login", { user, password });
    location.href = "/";
  } catch (e) {
    varn.message(e.message, true);
  }
};
