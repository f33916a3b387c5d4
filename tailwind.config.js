// Compiled at build time by scripts/assets into static/css/tailwind.css.
const colors = require('tailwindcss/colors');
const defaultTheme = require('tailwindcss/defaultTheme');

// The shared classes every page may use, kept even before a page uses them.
const sharedClasses = [
  'btn-primary', 'btn-secondary', 'btn-danger', 'btn-warning',
  'form-input', 'form-checkbox',
  'card', 'card-header', 'card-body',
  'badge', 'badge-success', 'badge-warning', 'badge-danger', 'badge-info',
  'table-container', 'table', 'nav-link', 'nav-link-active',
  'animate-fadeIn', 'dark',
];

module.exports = {
  darkMode: 'class',
  content: ['./src/components/**/*.{cpp,h}', './src/web/**/*.cpp', './static/js/**/*.js'],
  safelist: sharedClasses,
  theme: {
    extend: {
      colors: {
        // Sky, with the middle steps one shade darker: white text on
        // primary-600 and primary-600 text on white meet WCAG AA (4.5:1).
        primary: {
          ...colors.sky,
          500: colors.sky[600],
          600: colors.sky[700],
          700: colors.sky[800],
          800: colors.sky[900],
          900: colors.sky[950],
        },
        secondary: colors.slate,
      },
      fontFamily: {
        sans: ['"Inter var"', 'Inter', ...defaultTheme.fontFamily.sans],
      },
      boxShadow: {
        custom: '0 4px 6px -1px rgba(0, 0, 0, 0.1), 0 2px 4px -1px rgba(0, 0, 0, 0.06)',
        'custom-lg': '0 10px 15px -3px rgba(0, 0, 0, 0.1), 0 4px 6px -2px rgba(0, 0, 0, 0.05)',
      },
      keyframes: {
        fadeIn: {
          '0%': { opacity: '0' },
          '100%': { opacity: '1' },
        },
      },
      animation: {
        fadeIn: 'fadeIn 0.3s ease-in-out',
      },
    },
  },
  plugins: [],
};
