// Stand-in for the front end: shows the path and the program's identity.
document.getElementById("path").textContent = window.location.pathname;
window.__KORVANE_IPC__
  .invoke("get_app_info", {})
  .then((info) => {
    document.getElementById("app-info").textContent = JSON.stringify(info);
  })
  .catch((error) => {
    document.getElementById("app-info").textContent = String(error);
  });
