import { render } from 'preact';
import './style.css';
import { App } from './app.jsx';
import { startLook } from './look_poll.js';

startLook();
render(<App />, document.getElementById('app'));
