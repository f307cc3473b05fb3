// The benchmark's page for @jsquash/oxipng, as a web developer uses it: one
// worker, files optimised one after another at the level of ?level=N (its
// default 2 when absent), lossless. Each file becomes a row like those of
// tightpng's page, with its result behind a download link.
//
// Threads: this page's thread queues the files; the worker runs oxipng, on a
// pool of navigator.hardwareConcurrency threads where the page is
// cross-origin isolated.
const level = Number(new URL(location.href).searchParams.get('level') ?? 2);
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
const waiting = new Map();
let next = 0;
let chain = Promise.resolve();

// A worker that fails to start fails every file given to it.
let broken = null;
worker.onerror = (event) => {
  event.preventDefault();
  broken = new Error(`the oxipng worker failed: ${event.message || 'its script did not load'}`);
  for (const { reject } of waiting.values()) reject(broken);
  waiting.clear();
};

worker.onmessage = ({ data }) => {
  const { resolve, reject } = waiting.get(data.id);
  waiting.delete(data.id);
  if (data.error) reject(new Error(data.error));
  else resolve(new Uint8Array(data.output));
};

function optimise(input) {
  const id = next++;
  if (broken) return Promise.reject(broken);
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, input, level }, [input.buffer]);
  });
}

function addFile(file) {
  const item = document.createElement('li');
  item.className = 'file';
  item.innerHTML = '<span class="name"></span> <span class="state">waiting</span>';
  item.querySelector('.name').textContent = file.name;
  document.getElementById('files').append(item);
  chain = chain.then(async () => {
    try {
      const output = await optimise(new Uint8Array(await file.arrayBuffer()));
      const link = Object.assign(document.createElement('a'), {
        className: 'download', href: URL.createObjectURL(new Blob([output], { type: 'image/png' })), textContent: 'Download',
      });
      item.append(link);
      item.querySelector('.state').textContent = `${output.length} bytes`;
      item.classList.add('done');
    } catch (e) {
      item.querySelector('.state').textContent = `failed: ${e.message}`;
      item.classList.add('failed');
    }
  });
}

document.getElementById('pick').addEventListener('change', (event) => {
  for (const file of event.target.files) addFile(file);
  event.target.value = '';
});
