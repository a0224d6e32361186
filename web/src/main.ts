import { mount } from 'svelte';
import LauncherApp from './LauncherApp.svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/modals.css';

// The launcher is an application window, not a document: no context menu.
window.addEventListener('contextmenu', (event) => event.preventDefault());

const target = document.getElementById('app');
if (target) mount(LauncherApp, { target });
