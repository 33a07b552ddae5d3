// The desktop shell page script is written here.
(() => {})();
