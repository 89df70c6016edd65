import { render } from 'preact';
import { html } from 'htm/preact';
import { App } from './app.js';
import { makeBridges } from './bridges.js';
import { invoke, listen } from './native.js';
import './style.css';

const root = document.getElementById('app');
if (!root) throw new Error('index.html has no #app element');
render(html`<${App} ...${makeBridges(invoke, listen)} />`, root);
